BEGIN;
CREATE TABLE projection_projects (project_id TEXT PRIMARY KEY, title TEXT, workspace_root TEXT,
  default_model TEXT, scripts_json TEXT, created_at TEXT, updated_at TEXT, deleted_at TEXT);
CREATE TABLE projection_threads (thread_id TEXT PRIMARY KEY, project_id TEXT, title TEXT, model TEXT,
  branch TEXT, worktree_path TEXT, latest_turn_id TEXT, created_at TEXT, updated_at TEXT, deleted_at TEXT,
  archived_at TEXT, runtime_mode TEXT, interaction_mode TEXT);
CREATE TABLE projection_thread_messages (message_id TEXT PRIMARY KEY, thread_id, turn_id, role TEXT,
  text TEXT, attachments_json TEXT, is_streaming INTEGER, created_at TEXT, updated_at TEXT);
CREATE TABLE projection_thread_activities (activity_id TEXT PRIMARY KEY, thread_id TEXT, turn_id TEXT,
  tone TEXT, kind TEXT, summary TEXT, payload_json TEXT, sequence, created_at TEXT);
CREATE TABLE projection_thread_sessions (thread_id TEXT PRIMARY KEY, status TEXT, provider_name TEXT,
  provider_session_id TEXT, provider_thread_id TEXT, runtime_mode TEXT, active_turn_id TEXT, last_error TEXT,
  updated_at TEXT);

INSERT INTO projection_projects VALUES ('p1', ' Web App ', '/src/web', 'gpt-5', '[]',
  '2025-01-01T09:00:00Z', '2025-01-01T09:00:00Z', NULL);
INSERT INTO projection_projects VALUES ('p2', 'Old', '/src/old', NULL, NULL, '2024-06-01T09:00:00Z', NULL,
  '2024-07-01T09:00:00Z');

INSERT INTO projection_threads VALUES ('t1', 'p1', 'Fix the login', 'gpt-5', ' feature/login ', '/wt/login',
  'turn-2', '2025-02-01T10:00:00Z', '2025-02-01T10:30:00.5Z', NULL, NULL, 'full-access', 'default');
INSERT INTO projection_threads VALUES ('t 2:x', 'p2', NULL, NULL, '   ', NULL, NULL,
  '2025-02-02T10:00:00+01:00', '2025-02-02T09:10:00Z', NULL, '2025-02-03T00:00:00Z', NULL, NULL);
INSERT INTO projection_threads VALUES ('t3', 'gone', '   ', NULL, NULL, NULL, NULL, '2025-02-03T10:00:00Z',
  '2025-02-03T10:00:00Z', '2025-02-04T00:00:00Z', '2025-02-04T00:00:00Z', NULL, NULL);

INSERT INTO projection_thread_messages VALUES ('m1', 't1', 'turn-1', ' USER ', 'please fix login', NULL, 0,
  '2025-02-01T10:01:00Z', NULL);
INSERT INTO projection_thread_messages VALUES ('m2', 't1', 'turn-1', 'assistant', 'Done.', '[]', 1,
  '2025-02-01T10:02:00Z', '2025-02-01T10:03:00.250Z');
INSERT INTO projection_thread_messages VALUES ('m3', 't 2:x', 7, 'user', '  ', '[{"id":"a"},{"id":"b"}]', NULL,
  '2025-02-02T09:05:00Z', '2025-02-02T11:00:00Z');
INSERT INTO projection_thread_messages VALUES ('m4', 't 2:x', NULL, 'critic', '', '[{"id":"c"}]', 'true',
  '2025-02-02T09:06:00Z', NULL);
INSERT INTO projection_thread_messages VALUES ('m5', 't 2:x', NULL, 'user', '', 'null', NULL,
  '2025-02-02T09:07:00Z', NULL);
INSERT INTO projection_thread_messages VALUES ('m6', 12, NULL, 'user', 'stray', NULL, NULL,
  '2025-02-02T09:08:00Z', NULL);

INSERT INTO projection_thread_activities VALUES ('a1', 't1', 'turn-1', 'info', 'Tool.Started', 'Run tests',
  '{"input": {"command": "npm test"}, "cmd": "make check", "b": {"path": "b.ts"}, "a": {"path": "a.ts"}}',
  1, '2025-02-01T10:01:30Z');
INSERT INTO projection_thread_activities VALUES ('a2', 't1', NULL, 'info', 'tool.completed', '',
  '{"filePath": "src/login.ts"}', '2', '2025-02-01T10:01:40Z');
INSERT INTO projection_thread_activities VALUES ('a3', 't1', NULL, 'info', 'tool.progress', 'skipped', NULL, 3,
  '2025-02-01T10:01:50Z');
INSERT INTO projection_thread_activities VALUES ('a4', 't1', NULL, ' ERROR ', 'runtime.note', NULL, 'not json',
  'x', '2025-02-01T11:00:00Z');
INSERT INTO projection_thread_activities VALUES ('a5', 't1', NULL, NULL, 'provider.turn.start.failed', NULL,
  NULL, 2.5, '2025-02-01T10:01:55Z');

INSERT INTO projection_thread_sessions VALUES ('t1', 'running', 'codex', 'ps-1', 'pt-1', 'full-access',
  'turn-2', NULL, '2025-02-01T10:30:00Z');
COMMIT;
