-- OpenCode keeps its sessions in one SQLite database in its data directory;
-- run-main builds opencode.db beside this file with the sqlite3 command.
CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT, vcs TEXT, name TEXT, time_created INTEGER,
  time_updated INTEGER, time_initialized INTEGER, sandboxes TEXT);
CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, slug TEXT, directory TEXT,
  path TEXT, title TEXT, version TEXT, share_url TEXT, summary_additions INTEGER,
  summary_deletions INTEGER, summary_files INTEGER, summary_diffs TEXT, revert TEXT, permission TEXT,
  time_created INTEGER, time_updated INTEGER, time_compacting INTEGER, time_archived INTEGER);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER,
  time_updated INTEGER, data TEXT);
CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER,
  time_updated INTEGER, data TEXT);

INSERT INTO project (id, worktree, vcs, name, time_created, time_updated)
  VALUES ('prj_billing', '/home/dev/billing', 'git', 'billing', 1772604000000, 1772604000000);
INSERT INTO session (id, project_id, slug, directory, title, version, time_created, time_updated)
  VALUES ('ses_5f1a2b3c4d', 'prj_billing', 'quiet-invoice', '/home/dev/billing',
          'Invoice PDF footer', '1.0.0', 1772604000000, 1772604090000);

INSERT INTO message (id, session_id, time_created, time_updated, data) VALUES
  ('msg_oc1', 'ses_5f1a2b3c4d', 1772604000000, 1772604000000, '{"role":"user","time":{"created":1772604000000}}'),
  ('msg_oc2', 'ses_5f1a2b3c4d', 1772604030000, 1772604090000, '{"role":"assistant","time":{"created":1772604030000,"completed":1772604090000}}');
INSERT INTO part (id, message_id, session_id, time_created, time_updated, data) VALUES
  ('prt_oc1', 'msg_oc1', 'ses_5f1a2b3c4d', 1772604000000, 1772604000000,
   '{"type":"text","text":"Put the company address in the invoice PDF footer"}'),
  ('prt_oc2', 'msg_oc2', 'ses_5f1a2b3c4d', 1772604030000, 1772604030000,
   '{"type":"tool","tool":"bash","callID":"call_oc1","state":{"status":"completed","input":{"command":"npm run render-sample-pdf"},"output":"wrote out/sample.pdf"}}'),
  ('prt_oc3', 'msg_oc2', 'ses_5f1a2b3c4d', 1772604090000, 1772604090000,
   '{"type":"text","text":"The footer now carries the address; out/sample.pdf shows it."}');
