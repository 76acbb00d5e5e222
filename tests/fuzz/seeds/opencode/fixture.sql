CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT, vcs TEXT, name TEXT, time_created INTEGER,
  time_updated INTEGER, time_initialized INTEGER, sandboxes TEXT);
CREATE TABLE session (id TEXT, project_id TEXT, parent_id TEXT, slug TEXT, directory TEXT, path TEXT, title TEXT,
  version TEXT, share_url TEXT, summary_additions INTEGER, summary_deletions INTEGER, summary_files INTEGER,
  summary_diffs TEXT, revert TEXT, permission TEXT, time_created INTEGER, time_updated INTEGER,
  time_compacting INTEGER, time_archived INTEGER);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, time_updated INTEGER, data TEXT);
CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER,
  time_updated INTEGER, data TEXT);
CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT, type TEXT, seq INTEGER,
  time_created INTEGER, time_updated INTEGER, data TEXT);
INSERT INTO project (id, worktree, vcs, name, time_created) VALUES ('prj_1', '/work/app', 'git', 'app', 1767348000000);
INSERT INTO session (id, project_id, slug, directory, title, version, time_created, time_updated)
  VALUES ('ses_1', 'prj_1', 'fix', '/work/app', 'Fix the build', '1.0.0', 1767348000000, 1767348060000);
INSERT INTO message VALUES ('msg_1', 'ses_1', 1767348001000, 1767348001000,
  '{"role":"user","time":{"created":1767348001000},"agent":"build","model":{"providerID":"x","modelID":"y"}}');
INSERT INTO message VALUES ('msg_2', 'ses_1', 1767348002000, 1767348003000,
  '{"role":"assistant","time":{"created":1767348002000,"completed":1767348003000},"modelID":"y","tokens":{"input":5}}');
INSERT INTO part VALUES ('prt_1', 'msg_1', 'ses_1', 1767348001000, 1767348001000, '{"type":"text","text":"please fix"}');
INSERT INTO part VALUES ('prt_2', 'msg_2', 'ses_1', 1767348002000, 1767348002000,
  '{"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed","input":{"command":"make"},"output":"ok"}}');
INSERT INTO part VALUES ('prt_3', 'msg_2', 'ses_1', 1767348003000, 1767348003000, '{"type":"text","text":"done"}');
