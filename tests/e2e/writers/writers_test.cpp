// Several writers of one archive on a busy machine: every process here runs
// on one core that three busy loops share, as on a loaded laptop, and each
// must still finish its work rather than fail on the archive's write lock.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "tests/e2e/archive_files.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void Exec(const std::string& db, const std::string& sql) {
  auto conn = sql::Connection::Open(db);
  ASSERT_TRUE(conn) << conn.error().message();
  auto st = conn->Exec(sql);
  ASSERT_TRUE(st) << st.error().message();
}

// A Hermes database of `n` sessions of two messages each, "walk-<i>".
void WriteHermesDatabase(const std::string& db, int n) {
  ASSERT_TRUE(base::MkdirAll(db.substr(0, db.rfind('/'))).has_value());
  Exec(db, fmt::format(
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

// Three loops that keep core 0 busy while they live.
class BusyCore {
 public:
  explicit BusyCore(const Env& env) {
    for (int i = 0; i < 3; ++i) {
      loops_.push_back(std::make_unique<Process>(
          "/usr/bin/taskset",
          std::vector<std::string>{"-c", "0", "/bin/sh", "-c", "while :; do :; done"}, env));
    }
  }
  ~BusyCore() {
    for (auto& loop : loops_) loop->Signal(SIGKILL);
  }

 private:
  std::vector<std::unique_ptr<Process>> loops_;
};

// strovia on core 0.
std::vector<std::string> OnCoreZero(std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "0", STROVIA_BINARY});
  return args;
}

TEST(WritersE2E, TwoWalksBesideAnImportANoteAndACapturePassAllFinish) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string hermes = tmp / "hermes/state.db";
  WriteHermesDatabase(hermes, 1000);
  const std::string transcript = tmp / "one/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl";
  WriteText(transcript, ClaudeTranscript("5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "quokka"));
  WriteText(home + "/.claude/projects/-home-dev-api/6c3f1d2e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl",
            ClaudeTranscript("6c3f1d2e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "wombat"));
  const Env env = Env(home).Set("STROVIA_DATA_DIR", d);
  Result init = RunStrovia({"init", "--data-dir", d}, env);
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  BusyCore busy(env);
  const auto start = std::chrono::steady_clock::now();
  Process walk_a("/usr/bin/taskset",
                 OnCoreZero({"import", "--source", "hermes", "--path", hermes, "--data-dir", d}),
                 env);
  Process walk_b("/usr/bin/taskset",
                 OnCoreZero({"import", "--source", "hermes", "--path", hermes, "--data-dir", d}),
                 env);
  Process one(
      "/usr/bin/taskset",
      OnCoreZero({"import", "--source", "claude_code", "--path", transcript, "--data-dir", d}),
      env);
  Process note("/usr/bin/taskset",
               OnCoreZero({"mcp", "call", "capture_note",
                           R"({"note":"release checklist: tag, build, publish","id":"beside"})"}),
               env);
  Process pass("/usr/bin/taskset", OnCoreZero({"daemon", "start", "--once", "--data-dir", d}), env);
  for (auto* p : {&walk_a, &walk_b, &one, &pass}) {
    Result r = p->Wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("database is locked")));
  }
  // An agent's note waits a few seconds at most, as it does in the MCP
  // server: stored, or refused as kept out by the lock.
  Result noted = note.Wait();
  if (noted.status != 0) {
    EXPECT_EQ(noted.status, 1) << noted.out << noted.err;
    EXPECT_THAT(noted.err, HasSubstr("mcp failed: begin note tx: database is locked"));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("seconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));

  const std::string db = d + "/strovia.db";
  EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM sessions WHERE source_type = 'hermes'"), "1000");
  EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM sessions WHERE source_type = 'claude_code'"), "2");
  EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM sessions WHERE id LIKE 'import:note:%'"),
            noted.status == 0 ? "1" : "0");
}

// A writer stopped with Ctrl-Z holds the archive's write lock: a second
// writer says which process keeps it waiting, waits rather than failing,
// and finishes once the first one goes on.
TEST(WritersE2E, AWriterWaitsForAStoppedHolderAndSaysWhoItIs) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const Env env = Env(home).Set("STROVIA_DATA_DIR", d);
  const std::string hermes = tmp / "hermes/state.db";
  WriteHermesDatabase(hermes, 300);
  const std::string transcript = tmp / "one/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl";
  WriteText(transcript, ClaudeTranscript("5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "quokka"));
  Result init = RunStrovia({"init", "--data-dir", d}, env);
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  // The holder stops inside a transaction of its walk, as Ctrl-Z would stop
  // it, and stays stopped until the test lets it go on.
  const std::string crash_dir = tmp / "crash";
  Process holder({"import", "--source", "hermes", "--path", hermes, "--data-dir", d},
                 Env(env)
                     .Set("STROVIA_TEST_CRASH_POINT", "importer.before_commit")
                     .Set("STROVIA_TEST_CRASH_DIR", crash_dir));
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return base::Exists(crash_dir + "/ready").value_or(false); }));
  holder.Signal(SIGSTOP);

  // Its standard error joined to its output, read as it comes.
  Process waiting("/bin/sh",
                  {"-c", "exec \"$0\" \"$@\" 2>&1", STROVIA_BINARY, "import", "--source",
                   "claude_code", "--path", transcript, "--data-dir", d},
                  env);
  std::string said;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    said += waiting.ReadLine(std::chrono::milliseconds(200));
    return said.find("waiting for the archive's write lock") != std::string::npos;
  })) << said;
  EXPECT_THAT(said, HasSubstr(fmt::format("held by process {} (", holder.pid())));
  EXPECT_THAT(said, HasSubstr(", which is stopped; continue it (fg) or end it"));

  // Well past the 5 s that once failed it, it still waits; the holder, let
  // go (here ended), frees the lock and the waiting import goes through.
  EXPECT_EQ(waiting.ReadLine(std::chrono::seconds(6)), "");
  holder.Signal(SIGKILL);
  Result r = waiting.Wait();
  EXPECT_EQ(r.status, 0) << said << r.out << r.err;
  EXPECT_EQ(QueryText(d + "/strovia.db",
                      "SELECT COUNT(*) FROM sessions WHERE source_type = "
                      "'claude_code'"),
            "1");
}

// An archive whose full-text index keeps its own copy of the text, as older
// releases made it: read-only commands read it as it is, a full disk leaves
// them working, and the daemon moves it in steps while an import and a
// search run beside it.
TEST(WritersE2E, AnOlderFullTextLayoutServesAndMovesBesideOtherCommands) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string db = d + "/strovia.db";
  const Env env = Env(home).Set("STROVIA_DATA_DIR", d);
  WriteText(home + "/.claude/projects/-home-dev-api/6c3f1d2e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl",
            ClaudeTranscript("6c3f1d2e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "wombat"));
  Result first = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  Exec(db,
       "DROP TABLE chunks_fts; DROP VIEW chunks_fts_source; "
       "CREATE VIRTUAL TABLE chunks_fts USING fts5(chunk_id UNINDEXED, session_id UNINDEXED, "
       "text); INSERT INTO chunks_fts(rowid, chunk_id, session_id, text) "
       "SELECT rowid, id, session_id, text FROM chunks;");
  const std::string old_layout =
      "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_content'";

  // No file may grow past 64 KiB, as on a nearly full disk (room for the
  // shared-memory file SQLite needs to read, none for a move of the index):
  // searching and checking still work.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"search", "wombat", "--flat", "--data-dir", d},
        std::vector<std::string>{"doctor", "--data-dir", d}}) {
    std::vector<std::string> shell = {"-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\" \"$@\"",
                                      STROVIA_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    Result r = RunProgram("/bin/sh", shell, env);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
    if (args[0] == "search") {
      EXPECT_THAT(r.out, HasSubstr("claude_code:6c3f1d2e"));
    }
  }
  EXPECT_EQ(QueryText(db, old_layout), "1");

  const std::string transcript = tmp / "one/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl";
  WriteText(transcript, ClaudeTranscript("5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "quokka"));
  Process daemon({"daemon", "start", "--poll-interval", "1h", "--data-dir", d}, env);
  Process import({"import", "--source", "claude_code", "--path", transcript, "--data-dir", d}, env);
  Result search = RunStrovia({"search", "wombat", "--flat", "--data-dir", d}, env);
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_THAT(search.out, HasSubstr("claude_code:6c3f1d2e"));
  Result imported = import.Wait();
  EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return QueryText(db, old_layout) == "0"; }));
  daemon.Signal(SIGTERM);
  Result stopped = daemon.Stop(testsupport::kPatience);
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("moving the full-text index to its new layout in steps"));
  for (const char* word : {"wombat", "quokka"}) {
    Result found = RunStrovia({"search", word, "--flat", "--data-dir", d}, env);
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_THAT(found.out, HasSubstr("claude_code:")) << word;
  }
  Result doctor = RunStrovia({"doctor", "--data-dir", d}, env);
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

}  // namespace
}  // namespace strovia::e2e
