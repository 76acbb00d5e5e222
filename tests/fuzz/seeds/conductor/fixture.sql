CREATE TABLE repos (id TEXT PRIMARY KEY, remote_url TEXT, name TEXT, default_branch TEXT, root_path TEXT,
  created_at TEXT, updated_at TEXT, storage_version INTEGER, hidden INTEGER);
CREATE TABLE workspaces (id TEXT PRIMARY KEY, repository_id TEXT, directory_name TEXT, branch TEXT,
  created_at TEXT, updated_at TEXT, state TEXT, workspace_path TEXT, workspace_name TEXT,
  user_set_branch_name TEXT);
CREATE TABLE sessions (id TEXT PRIMARY KEY, workspace_id TEXT, status TEXT, created_at TEXT, updated_at TEXT,
  last_user_message_at TEXT, model TEXT, permission_mode TEXT, is_hidden INTEGER, agent_type TEXT, title TEXT,
  claude_session_id TEXT);
CREATE TABLE session_messages (id TEXT PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, full_message TEXT,
  created_at TEXT, sent_at TEXT, cancelled_at TEXT, model TEXT, sdk_message_id TEXT, turn_id TEXT,
  queue_order INTEGER);
INSERT INTO repos VALUES ('r1', 'git@example.com:me/app.git', 'app', 'main', '/src/app', '2024-01-01 09:00:00',
  NULL, 2, 0);
INSERT INTO workspaces VALUES ('w1', 'r1', 'feature', 'refs/heads/feature-x', '2024-01-01 09:00:00', NULL,
  'active', NULL, 'Feature X', NULL);
INSERT INTO workspaces VALUES ('w2', 'r1', '.', 'main', '2024-01-02 09:00:00', NULL, 'archived', NULL, NULL, NULL);
INSERT INTO sessions VALUES ('s1', 'w1', 'idle', '2024-01-01 10:00:00', '2024-01-01 10:05:00',
  '2024-01-01 10:30:00', 'opus', 'default', 0, 'claude', 'Fix the build', 'claude-abc');
INSERT INTO sessions VALUES ('s2', 'w2', 'idle', '2024-01-02 10:00:00', NULL, NULL, NULL, NULL, 2, NULL, NULL, NULL);
INSERT INTO sessions VALUES ('s3', 'gone', 'Archived', 1700000000000, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL);
INSERT INTO session_messages VALUES ('m1', 's1', 'user', 'please fix', NULL, '2024-01-01 10:01:00',
  '2024-01-01 10:01:00', NULL, NULL, NULL, 't1', 1);
INSERT INTO session_messages VALUES ('m2', 's1', 'assistant',
  '{"type":"assistant","message":{"content":[{"type":"text","text":"Running it."},{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"make"}}]}}',
  NULL, '2024-01-01 10:02:00', '2024-01-01 10:02:00', NULL, 'opus', 'sdk-2', 't1', 2);
INSERT INTO session_messages VALUES ('m3', 's1', 'assistant',
  '{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"ok"}]}}',
  NULL, '2024-01-01 10:03:00', '2024-01-01 10:03:00', NULL, NULL, NULL, 't1', 3);
INSERT INTO session_messages VALUES ('m4', 's1', 'user', 'never sent', NULL, '2024-01-01 10:04:00', NULL, NULL,
  NULL, NULL, NULL, 4);
INSERT INTO session_messages VALUES ('m5', 's1', 'user', 'cancelled', NULL, '2024-01-01 10:04:00',
  '2024-01-01 10:04:00', '2024-01-01 10:04:01', NULL, NULL, NULL, 5);
INSERT INTO session_messages VALUES ('m6', 's2', 'summary', 'what happened ' || CAST(X'FF' AS TEXT), NULL, '2024-01-02 10:01:00',
  '2024-01-02 10:01:00', NULL, NULL, NULL, NULL, 1);
