// Small agent databases for the route tests and the route benchmark: OpenCode,
// T3 Code, Conductor and Hermes files in the agents' own table shapes.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/base/error.h"
#include "core/base/sql/sql.h"
#include "core/parsers/opencode/tables_testing.h"
#include "core/parsers/t3code/tables_testing.h"

namespace strovia::importer::testing {

// Runs constant SQL on a database file, creating it.
inline base::Status ExecSQL(const std::string& path, const std::string& sql) {
  auto db = TRY(sql::Connection::Open(path));
  // With synchronous off SQLite does not wait for the disk to flush, which suits files a test can
  // write again. It has to come before the caller's SQL: SQLite refuses to change this setting
  // inside a transaction, and the text from OpenCodeDatabaseSQL opens one.
  TRY(db.Exec("PRAGMA synchronous = OFF"));
  return db.Exec(sql);
}

// A Hermes database of `n` sessions ("walk-1".."walk-n") of two messages
// each.
inline base::Status WriteHermesSessions(const std::string& db, int n) {
  // The recursive table k counts 1 to n. A WITH clause lasts for one statement, so it is written
  // twice, and {0} puts the same n in both. For i = 3 the session and its question are stamped
  // 1700000003 and the answer 1700000004. The seed row is produced before the test on n, so an n
  // of 0 still writes walk-1. SQLite assigns the message ids, which the INSERT leaves out.
  return ExecSQL(db, fmt::format(
                         R"sql(
CREATE TABLE sessions (id, source TEXT, user_id TEXT, model TEXT, started_at REAL, ended_at REAL,
  cwd TEXT, git_branch TEXT, git_repo_root TEXT, title TEXT, display_name TEXT, archived INTEGER,
  end_reason TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT,
  tool_call_id TEXT, tool_calls TEXT, tool_name TEXT, timestamp, finish_reason TEXT,
  reasoning TEXT, active);
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {0})
INSERT INTO sessions SELECT 'walk-' || i, 'cli', 'u1', 'gpt', 1700000000 + i, NULL, '/work/app',
  'main', NULL, 'Session ' || i, NULL, 0, NULL FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {0})
INSERT INTO messages(session_id, role, content, timestamp, active)
  SELECT 'walk-' || i, 'user', 'question ' || i || ' about the build', 1700000000 + i, 1 FROM k
  UNION ALL
  SELECT 'walk-' || i, 'assistant', 'answer ' || i || ': run make test', 1700000001 + i, 1 FROM k;
)sql",
                         n));
}

inline constexpr char kOpenCodeSchema[] = STROVIA_OPENCODE_TABLES_SQL;

inline constexpr int64_t kOpenCodeT0 = 1767225600000;  // 2026-01-01, in ms

// One OpenCode message with a text part, as SQL.
inline std::string OpenCodeMessageSQL(const std::string& session, const std::string& id, int64_t at,
                                      const std::string& role, const std::string& text) {
  // The numbered placeholders let the id, session and time fill several columns, and doubled
  // braces come out as single JSON braces. The text goes unescaped into a JSON string inside an
  // SQL literal, so it must hold no quotes, backslashes or line breaks. VALUES names no columns,
  // so the order must follow the table definitions.
  return fmt::format(
      "INSERT INTO message VALUES ('{1}', '{0}', {2}, {2}, '{{\"role\":\"{3}\"}}');\n"
      "INSERT INTO part VALUES ('{1}-p', '{1}', '{0}', {2}, {2}, "
      "'{{\"type\":\"text\",\"text\":\"{4}\"}}');\n",
      session, id, at, role, text);
}

// Session `ses_<i>` with a question, an answer and a shell command.
inline std::string OpenCodeSessionSQL(int i) {
  // Zero padding makes text order equal number order up to ses_99999.
  const std::string s = fmt::format("ses_{:05d}", i);
  // Sessions start a minute apart: i = 10 gives 1767226200000. Widening i first keeps the product
  // out of int, which would overflow from i = 35792.
  const int64_t t = kOpenCodeT0 + int64_t{i} * 60000;
  // The remainder spreads the sessions over seven directories, so sessions 0 and 7 share
  // /src/app0. The update time, five seconds on, falls after every row below and before the next
  // session starts.
  std::string sql = fmt::format(
      "INSERT INTO session (id, directory, title, time_created, time_updated) "
      "VALUES ('{}', '/src/app{}', 'Task {}', {}, {});\n",
      s, i % 7, i, t, t + 5000);
  sql += OpenCodeMessageSQL(s, s + "-m1", t + 1000, "user",
                            fmt::format("Please fix the failing test number {} in the parser", i));
  sql += OpenCodeMessageSQL(s, s + "-m2", t + 2000, "assistant",
                            fmt::format("Fixed test {}: the tokenizer dropped the last line", i));
  // The shell command is a second part of the answer "-m2", not a message of its own, and is
  // stamped half a second after the answer's text. Its "-tool" suffix keeps its id apart from the
  // "-p" of the text part.
  sql += fmt::format(
      "INSERT INTO part VALUES ('{0}-m2-tool', '{0}-m2', '{0}', {1}, {1}, "
      "'{{\"type\":\"tool\",\"tool\":\"bash\",\"callID\":\"c{2}\",\"state\":{{\"status\":"
      "\"completed\","
      "\"input\":{{\"command\":\"go test ./...\"}},\"output\":\"ok\"}}}}');\n",
      s, t + 2500, i);
  return sql;
}

// One transaction holds the tables and all rows, so SQLite commits once instead of after each
// INSERT, and an error before COMMIT leaves nothing committed. Sessions count from 0, and each
// adds two messages and three parts: 3 sessions give 6 messages and 9 parts. A count of 0 leaves
// just the tables.
inline std::string OpenCodeDatabaseSQL(int sessions) {
  std::string sql = std::string("BEGIN;\n") + kOpenCodeSchema;
  for (int i = 0; i < sessions; ++i) sql += OpenCodeSessionSQL(i);
  return sql + "COMMIT;\n";
}

// The macro must expand to a string literal, since the compiler joins it to the rows that follow.
// Thread t1 has a question and an answer, while t2 has a question alone and leaves NULL where t1
// has 'gpt-5' and 'main'.
inline constexpr char kT3CodeSQL[] = STROVIA_T3CODE_TABLES_SQL R"sql(
INSERT INTO projection_projects VALUES ('p1', 'Web', '/src/web', NULL, NULL, '2026-02-01T09:00:00Z', NULL, NULL);
INSERT INTO projection_threads VALUES ('t1', 'p1', 'Fix the login', 'gpt-5', 'main', NULL, NULL,
  '2026-02-01T10:00:00Z', '2026-02-01T10:05:00Z', NULL, NULL, NULL, NULL);
INSERT INTO projection_threads VALUES ('t2', 'p1', 'Add a page', NULL, NULL, NULL, NULL,
  '2026-02-01T11:00:00Z', '2026-02-01T11:02:00Z', NULL, NULL, NULL, NULL);
INSERT INTO projection_thread_messages VALUES ('m1', 't1', 'turn-1', 'user', 'please fix login', NULL, 0,
  '2026-02-01T10:01:00Z', NULL);
INSERT INTO projection_thread_messages VALUES ('m2', 't1', 'turn-1', 'assistant', 'Fixed the session check.',
  NULL, 0, '2026-02-01T10:02:00Z', NULL);
INSERT INTO projection_thread_messages VALUES ('m3', 't2', 'turn-2', 'user', 'add an about page', NULL, 0,
  '2026-02-01T11:01:00Z', NULL);
)sql";

// The rows chain by id from message to session s1, workspace w1 and repo r1. The two messages
// differ in form: the user's content is plain text, the assistant's a JSON document with a text
// block and a tool call.
inline constexpr char kConductorSQL[] = R"sql(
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
INSERT INTO workspaces VALUES ('w1', 'r1', 'feature', 'feature-x', '2024-01-01 09:00:00', NULL,
  'active', NULL, 'Feature X', NULL);
INSERT INTO sessions VALUES ('s1', 'w1', 'idle', '2024-01-01 10:00:00', '2024-01-01 10:05:00',
  NULL, 'opus', 'default', 0, 'claude', 'Fix the build', NULL);
INSERT INTO session_messages VALUES ('m1', 's1', 'user', 'please fix the build', NULL, '2024-01-01 10:01:00',
  '2024-01-01 10:01:00', NULL, NULL, NULL, 't1', 1);
INSERT INTO session_messages VALUES ('m2', 's1', 'assistant',
  '{"type":"assistant","message":{"content":[{"type":"text","text":"Running it."},{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"make"}}]}}',
  NULL, '2024-01-01 10:02:00', '2024-01-01 10:02:00', NULL, 'opus', NULL, 't1', 2);
)sql";

// The tables match those in WriteHermesSessions, and CREATE TABLE fails if both are run on one
// file. The rows vary on purpose-built edges: a fractional start time and no end for h1, no user
// or model for h2, and active both NULL and 1. Columns declared without a type, such as timestamp,
// keep the integers as given, while REAL columns turn theirs into floating point.
inline constexpr char kHermesSQL[] = R"sql(
CREATE TABLE sessions (id, source TEXT, user_id TEXT, model TEXT, started_at REAL, ended_at REAL, cwd TEXT,
  git_branch TEXT, git_repo_root TEXT, title TEXT, display_name TEXT, archived INTEGER, end_reason TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, tool_call_id TEXT,
  tool_calls TEXT, tool_name TEXT, timestamp, finish_reason TEXT, reasoning TEXT, active);
INSERT INTO sessions VALUES ('h1', 'cli', 'u1', 'gpt', 1700000000.25, NULL, '/work/app', 'main', NULL, 'Files',
  NULL, 0, NULL);
INSERT INTO sessions VALUES ('h2', 'cli', NULL, NULL, 1700000100, 1700000200, '/work/app', NULL, NULL, 'Chat',
  NULL, 0, NULL);
INSERT INTO messages VALUES (1, 'h1', 'user', 'list files', NULL, NULL, NULL, 1700000001, NULL, NULL, NULL);
INSERT INTO messages VALUES (2, 'h1', 'assistant', 'a.txt and b.txt', NULL, NULL, NULL, 1700000002, NULL, NULL, 1);
INSERT INTO messages VALUES (3, 'h2', 'user', 'hello', NULL, NULL, NULL, 1700000101, NULL, NULL, NULL);
)sql";

}  // namespace strovia::importer::testing
