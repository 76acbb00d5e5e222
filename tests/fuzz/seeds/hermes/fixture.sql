CREATE TABLE sessions (id, source TEXT, user_id TEXT, model TEXT, started_at REAL, ended_at REAL, cwd TEXT,
  git_branch TEXT, git_repo_root TEXT, title TEXT, display_name TEXT, archived INTEGER, end_reason TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, tool_call_id TEXT,
  tool_calls TEXT, tool_name TEXT, timestamp, finish_reason TEXT, reasoning TEXT, active);
INSERT INTO sessions VALUES ('h1', 'cli', 'u1', 'gpt', 1700000000.25, NULL, '/work/app', 'main', NULL, NULL, NULL,
  0, NULL);
INSERT INTO sessions VALUES ('h2', 'telegram', NULL, NULL, 1700000100, 1700000200, NULL, NULL, '/repo', '',
  'Chat', 1, 'done');
INSERT INTO messages VALUES (1, 'h1', 'user', 'list files', NULL, NULL, NULL, 1700000001, NULL, NULL, NULL);
INSERT INTO messages VALUES (2, 'h1', 'assistant', '', NULL,
  '[{"name":"terminal"},{"function":{"name":"read_file"}}]', NULL, 1700000002.5, 'tool_calls', 'thinking...', 1);
INSERT INTO messages VALUES (3, 'h1', 'tool', 'a.txt', 'call-1', NULL, 'terminal', 1700000003, NULL, NULL, '0');
INSERT INTO messages VALUES (4, 'h1', 'user', 'hidden', NULL, NULL, NULL, 1700000004, NULL, NULL, 0);
INSERT INTO messages VALUES (5, 'h1', 'assistant', 'half', NULL, NULL, NULL, 1700000005, NULL, NULL, 0.5);
INSERT INTO messages VALUES (6, 'h1', 'Developer', 'be brief', NULL, '{broken', 'x', '2023-11-14T22:13:20', NULL,
  NULL, NULL);
INSERT INTO messages VALUES (7, 'h2', 'function', X'6869FF', NULL, ' [] ', NULL, 1700000150, NULL, NULL, NULL);
INSERT INTO messages VALUES (8, 'h2', 'session_meta', 'meta', NULL, 'null', NULL, 1700000300000, NULL, NULL, NULL);
