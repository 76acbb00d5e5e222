// A small T3 Code state.sqlite for the tests of this package, and helpers to
// walk it. Tests only.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parsers/dbwalk/dbwalk_testing.h"
#include "core/parsers/t3code/t3code.h"
#include "core/parsers/t3code/tables_testing.h"

namespace strovia::parsers::t3code::testing {

// T3 Code's projection tables (tables_testing.h) with rows.
//
// Threads, in walk order: t1 (two messages, activities of several kinds, a
// provider session, a worktree), "t 2:x" (archived, no title, messages newer
// than the thread, a message of another thread id stored as an integer), t3
// (deleted and archived, its project gone).
inline constexpr char kSchema[] = "\nBEGIN;" STROVIA_T3CODE_TABLES_SQL R"(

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
)";

struct Walked {
  std::vector<ParsedSession> sessions;
  base::Status status;
};

inline Walked WalkAll(const std::string& db, const std::string& source = "",
                      const ParseOptions& options = {}) {
  Walked w;
  w.status = WalkDatabase(
      db, source,
      [&](ParsedSession p) {
        w.sessions.push_back(std::move(p));
        return base::Ok();
      },
      options);
  return w;
}

inline std::string RFC(const base::Time& t) {
  return t.IsZero() ? "zero" : *base::FormatRFC3339Nano(t);
}

// Everything of a session that a walk and its replays must agree on, as one
// comparable text: the canonical records without the raw path and offset.
inline std::string Canonical(const ParsedSession& p) {
  return EncodeSourceSnapshot("null", p)->Data;
}

}  // namespace strovia::parsers::t3code::testing
