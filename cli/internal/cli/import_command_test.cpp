/*
 * Runs the import command in-process against temporary directories and checks its exit status,
 * both output streams and what the archive then holds. Small generators write Codex, Claude and
 * Hermes sources, Import runs the command on them, and OpenArchive reads the result back. The
 * tests go from refused arguments and locks, through the file, database and directory routes, to
 * the progress throttle, which is tested alone on a fake clock.
 */
#include "cli/internal/cli/import_command.h"

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/base/sql/sql.h"
#include "core/machine/identity.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "tests/support/clock.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Outcome = testsupport::Captured;

// Passes the returned status through ExitStatus with the same error stream, so tests see the final
// error line and exit number as a shell user would.
Outcome Import(const Args& args) {
  return testsupport::RunCaptured([&](std::ostream& out, std::ostream& err) {
    return clibase::ExitStatus(runImport(args, out, err), err);
  });
}

// One session in five records: metadata, a user message, a tool call, its output and an assistant
// reply. The text is a fmt pattern, so literal braces are doubled and only {0}, the session ID in
// the first record, is filled in. The call's arguments are JSON inside a JSON string, which is why
// their quotes keep a backslash.
std::string CodexRollout(const std::string& id) {
  return fmt::format(
      R"({{"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{{"id":"{0}","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
      "\n"
      R"({{"timestamp":"2026-01-05T10:00:01.000Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"run the flaky test"}}]}}}})"
      "\n"
      R"({{"timestamp":"2026-01-05T10:00:02.000Z","type":"response_item","payload":{{"type":"function_call","name":"exec_command","arguments":"{{\"cmd\":\"go test ./...\"}}","call_id":"c1"}}}})"
      "\n"
      R"({{"timestamp":"2026-01-05T10:00:03.000Z","type":"response_item","payload":{{"type":"function_call_output","call_id":"c1","output":"ok"}}}})"
      "\n"
      R"({{"timestamp":"2026-01-05T10:00:04.000Z","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"the test passes now"}}]}}}})"
      "\n",
      id);
}

// Two records, the reply pointing at the prompt through parentUuid; both carry the session ID, as
// this format has no separate metadata record here.
std::string ClaudeTranscript(const std::string& session) {
  return fmt::format(
      R"({{"type":"user","sessionId":"{0}","cwd":"/home/dev/shop","gitBranch":"main","uuid":"u-1","timestamp":"2026-03-01T09:00:01.000Z","message":{{"role":"user","content":"fix the build"}}}})"
      "\n"
      R"({{"type":"assistant","sessionId":"{0}","uuid":"a-2","parentUuid":"u-1","timestamp":"2026-03-01T09:00:02.000Z","message":{{"role":"assistant","content":[{{"type":"text","text":"done"}}]}}}})"
      "\n",
      session);
}

// A Hermes state.db with `sessions` sessions of two messages each.
void WriteHermesDatabase(const std::string& path, int sessions) {
  // ASSERT leaves only this helper, which must therefore return void; the calling test records the
  // failure and carries on.
  auto db = sql::Connection::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  // The inserts below fill only some of these columns; the rest, such as title, model and active,
  // stay NULL.
  std::string script = R"(
CREATE TABLE sessions (id, source TEXT, user_id TEXT, model TEXT, started_at REAL, ended_at REAL, cwd TEXT,
  git_branch TEXT, git_repo_root TEXT, title TEXT, display_name TEXT, archived INTEGER, end_reason TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, tool_call_id TEXT,
  tool_calls TEXT, tool_name TEXT, timestamp, finish_reason TEXT, reasoning TEXT, active);
)";
  // Sessions are spaced ten seconds apart: i = 1 gives h1, started at 1700000010 with messages at
  // 1700000011 and 1700000012. With sessions = 0 the script only creates the empty tables.
  for (int i = 0; i < sessions; ++i) {
    script += fmt::format(
        "INSERT INTO sessions (id, source, started_at, cwd) VALUES ('h{0}', 'cli', {1}, "
        "'/work/app');\n"
        "INSERT INTO messages (session_id, role, content, timestamp) VALUES ('h{0}', 'user', "
        "'hello {0}', {2});\n"
        "INSERT INTO messages (session_id, role, content, timestamp) VALUES ('h{0}', 'assistant', "
        "'hi', {3});\n",
        i, 1700000000 + i * 10, 1700000001 + i * 10, 1700000002 + i * 10);
  }
  ASSERT_TRUE(db->Exec(script));
}

// Opens the database file directly, without the lifecycle lock, so call it once the import has
// returned. ASSERT cannot be used in a function that returns a value, so a failed open is recorded
// and null is returned.
std::unique_ptr<sqlite::Store> OpenArchive(const std::string& data_dir) {
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

class ImportCommandTest : public ::testing::Test {
 protected:
  // No embedder, whatever the developer's environment says.
  ScopedEnv embedder_{"STROVIA_EMBEDDER", std::nullopt};
  TempDir tmp_;
  // Must be declared after tmp_, from which it is built. The directory is not created here, so a
  // test can tell whether the command made it.
  const std::string data_ = tmp_ / "data";
};

// The cases follow the order of the checks in runImport, each getting a little further than the
// ones before: no source, unknown source, no path, and last a path that does not exist.
TEST_F(ImportCommandTest, ArgumentErrorsAreUsageErrorsThatTouchNothing) {
  const std::string missing = tmp_ / "missing.jsonl";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{}, "import failed: --source is required\n"},
      {{"--source", " \t"}, "import failed: --source is required\n"},
      {{"--source", " Import ", "--path", tmp_.path()},
       "import failed: unsupported source \" Import \"\n"},
      {{"--source", "gemini", "--path", tmp_.path()},
       "import failed: unsupported source \"gemini\"\n"},
      {{"--source", "codex"}, "import failed: --path is required\n"},
      {{"--source", "codex", "--path", "  "}, "import failed: --path is required\n"},
      {{"--source", "codex", "--path", missing},
       fmt::format("import failed: path {0}: stat {0}: no such file or directory\n", missing)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Points every case at the temporary data directory, so the existence checks at the end would
    // notice anything a case created.
    c.args.insert(c.args.end(), {"--data-dir", data_});
    Outcome got = Import(c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // Flag parsing fails before any other check, so this needs no data directory. Only the start of
  // the usage text is compared, which lets options be added without changing the test.
  Outcome bad = Import({"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -bogus\nUsage of import:\n"));
  // The lock file sits beside the data directory, not in it, so the two need separate checks.
  EXPECT_FALSE(*base::Exists(data_ + ".lifecycle.lock"));
  EXPECT_FALSE(*base::Exists(data_));
}

// Covers both refusals in importUnderLock: a lock that cannot be had, and a deletion that was
// begun but not finished.
TEST_F(ImportCommandTest, ArchiveHeldOrBeingDeletedRefusesTheImport) {
  const std::string file = tmp_ / "rollout.jsonl";
  ASSERT_TRUE(base::WriteFile(file, CodexRollout("s-1")));
  const Args args = {"--source", "codex", "--path", file, "--data-dir", data_};
  {
    // Plays the deleting process. The lock ends with this block; if it lived on, the second import
    // would stop at the same "in use" message and never reach the deletion marker.
    auto deletion = base::FileLock::TryExclusive(data_ + ".lifecycle.lock");
    ASSERT_TRUE(deletion) << deletion.error().message();
    Outcome got = Import(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "import failed: archive is in use by another Strovia process\n");
  }
  // The marker's content is the path the error must name, without the trailing newline.
  ASSERT_TRUE(base::WriteFile(data_ + ".deletion-pending", tmp_ / "data.deleting-7\n"));
  Outcome got = Import(args);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "import failed: archive deletion requires recovery at " +
                         (tmp_ / "data.deleting-7") + "\n");
  // Both files would exist had the deletion check come after the open and the identity load.
  EXPECT_FALSE(*base::Exists(data_ + "/strovia.db"));
  EXPECT_FALSE(*base::Exists(data_ + "/machine.json"));
}

// The odd spellings are deliberate: " CODEX ", " work " and " Laptop " must arrive as codex, work
// and Laptop. The two cases also differ in --preserve-raw, so one run shows raw snapshots kept and
// the other none.
TEST_F(ImportCommandTest, SessionFileImportsWithTheMachineIdentityAndTheGivenLabels) {
  struct Case {
    std::string word;
    std::string file;
    std::string content;
    bool preserve_raw;
  } cases[] = {
      {" CODEX ", "rollout.jsonl", CodexRollout("0195-aa"), true},
      {"claude_code", "claude.jsonl", ClaudeTranscript("c7d1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // A fresh directory for each case, in place of the fixture's, so that the archive holds
    // exactly one session when it is listed.
    TempDir tmp;
    const std::string data = tmp / "data";
    const std::string file = tmp / c.file;
    ASSERT_TRUE(base::WriteFile(file, c.content));
    Args args = {"--source", c.word,       "--path",         file,     "--data-dir",
                 data,       "--progress", "--account-hint", " work ", "--source-name",
                 " Laptop "};
    if (c.preserve_raw) args.push_back("--preserve-raw");
    Outcome got = Import(args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");

    // Load, unlike the command's LoadOrCreate, is asked only to read, so the identity compared
    // below has to come from the import.
    auto identity = machine::Load(data + "/machine.json");
    ASSERT_TRUE(identity) << identity.error().message();
    auto store = OpenArchive(data);
    auto sessions = store->ListSessions();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    const schema::Session& s = sessions->front();
    EXPECT_EQ(s.MachineID, identity->ID);
    EXPECT_EQ(s.AccountHint, "work");
    EXPECT_EQ(s.Metadata.at("source_name"), "Laptop");
    auto artifacts = sqlite::ListArtifacts(*store, s.ID);
    ASSERT_TRUE(artifacts);
    // With --preserve-raw there is one artifact and a blobs directory; without it, neither.
    EXPECT_EQ(artifacts->size(), c.preserve_raw ? 1u : 0u);
    EXPECT_EQ(*base::Exists(data + "/blobs"), c.preserve_raw);

    // The counts are the importer's, which the archive now holds; no
    // progress line for a file that is not a Hermes database.
    auto messages = store->ListMessages(s.ID);
    auto chunks = sqlite::ListChunks(*store, s.ID, 1000);
    ASSERT_TRUE(messages && chunks);
    // Keeps the comparison below from passing on an import that stored no messages and truthfully
    // reported zero.
    EXPECT_GT(messages->size(), 0u);
    // The whole output is compared, so a stray progress or merge line would fail the test even
    // though --progress was given.
    EXPECT_EQ(got.out, fmt::format("imported {} session {}: {} messages, {} events, {} chunks, 0 "
                                   "redactions, {} artifacts\n",
                                   s.SourceType, s.ID, messages->size(), s.EventCount,
                                   chunks->size(), artifacts->size()));
  }
}

// Gives the directory rather than the database, and expects the summary to name state.db inside
// it. Zero sessions is the edge where the first and the last progress call coincide.
TEST_F(ImportCommandTest, HermesDirectoryImportsItsDatabaseWithProgress) {
  for (int sessions : {0, 3}) {
    SCOPED_TRACE(sessions);
    TempDir tmp;
    const std::string home = tmp / "hermes";
    ASSERT_TRUE(base::MkdirAll(home));
    WriteHermesDatabase(home + "/state.db", sessions);
    Outcome got =
        Import({"--source", "hermes", "--path", home, "--data-dir", tmp / "data", "--progress"});
    ASSERT_EQ(got.status, 0) << got.err;

    std::vector<std::string> lines;
    std::istringstream in(got.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Also guards the index below: size() is unsigned, so size() - 2 would wrap on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    // The first and last progress lines are always printed; in between the
    // printer throttles.
    EXPECT_EQ(lines.front(), fmt::format("progress source_total={} source_processed=0 imported=0 "
                                         "skipped=0 failed=0 unit=sessions",
                                         sessions));
    // The last line is the summary, so the final progress line is the one before it. With no
    // sessions this is the same line as the front.
    EXPECT_EQ(lines[lines.size() - 2],
              fmt::format("progress source_total={0} source_processed={0} imported={0} skipped=0 "
                          "failed=0 unit=sessions",
                          sessions));
    // done = 0 equals total = 0, so one progress line and the summary are all there is. With three
    // sessions the number of lines depends on real time, so it is not checked.
    if (sessions == 0) {
      EXPECT_EQ(lines.size(), 2u);
    }
    // Each session was written with two messages, so three sessions must report 6.
    EXPECT_THAT(lines.back(), StartsWith(fmt::format(
                                  "imported hermes source {}/state.db: {} sessions, {} messages, ",
                                  home, sessions, 2 * sessions)));
  }
}

// The directory exists and passes the argument checks, so this is a failure with status 1, not a
// usage error. It also shows that an agent with a named database file does not fall back to a
// directory pass.
TEST_F(ImportCommandTest, HermesDirectoryWithoutDatabaseFails) {
  const std::string home = tmp_ / "hermes";
  ASSERT_TRUE(base::MkdirAll(home));
  Outcome got = Import({"--source", "hermes", "--path", home, "--data-dir", data_});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err, StartsWith("import failed: "));
  EXPECT_THAT(got.err, HasSubstr(home + "/state.db"));
}

// The file names put the bad file first, which fixes the progress lines: after one file failed=1,
// after two imported=1 and failed=1. The good file must still import after the bad one.
TEST_F(ImportCommandTest, DirectoryImportReportsEachFailedFile) {
  const std::string dir = tmp_ / "sessions";
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFile(dir + "/a-bad.jsonl", "not json\n"));
  ASSERT_TRUE(base::WriteFile(dir + "/b-good.jsonl", CodexRollout("0195-bb")));
  Outcome got = Import({"--source", "codex", "--path", dir, "--data-dir", data_, "--progress"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "progress source_total=2 source_processed=0 imported=0 skipped=0 failed=0\n"
            "progress source_total=2 source_processed=1 imported=0 skipped=0 failed=1\n"
            "progress source_total=2 source_processed=2 imported=1 skipped=0 failed=1\n"
            "imported codex directory " +
                dir + ": scanned=2 imported=1 skipped=0 failed=1\n");
  EXPECT_THAT(got.err, StartsWith("import failed: codex " + dir + "/a-bad.jsonl: "));
  // A single newline means the file's own line is all there is; the failing exit status adds no
  // second message.
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1);

  // A second pass finds the good file current, and tries the bad one again:
  // it fails as it did, never counted as done.
  Outcome again = Import({"--source", "codex", "--path", dir, "--data-dir", data_});
  // Run without --progress, so the summary is the entire output.
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(again.out,
            "imported codex directory " + dir + ": scanned=2 imported=0 skipped=1 failed=1\n");
  // An identical message shows the bad file was read again and failed for the same reason, rather
  // than being reported as skipped.
  EXPECT_EQ(again.err, got.err);
}

// Imported as the wrong agent, a rollout counts failed on both routes and
// stores nothing; the right agent then imports it.
TEST_F(ImportCommandTest, AnotherAgentsTranscriptCountsFailedAndStoresNothing) {
  const std::string dir = tmp_ / "sessions";
  ASSERT_TRUE(base::MkdirAll(dir));
  const std::string file = dir + "/rollout-2026-01-05T10-00-00-0195-cc.jsonl";
  ASSERT_TRUE(base::WriteFile(file, CodexRollout("0195-cc")));
  // The reason is the same on both routes; only what stands before it differs. The directory pass
  // puts the agent and file ahead of it, the single-file import just "import failed: ".
  const std::string why = "parse claude_code " + file +
                          ": holds no claude_code session; sources detect gives source_type=codex";

  // The directory pass completes and prints its summary, and the one failed file alone makes the
  // status 1.
  Outcome as_dir = Import({"--source", "claude_code", "--path", dir, "--data-dir", data_});
  EXPECT_EQ(as_dir.status, 1);
  EXPECT_EQ(as_dir.out, "imported claude_code directory " + dir +
                            ": scanned=1 imported=0 skipped=0 failed=1\n");
  EXPECT_EQ(as_dir.err, "import failed: claude_code " + file + ": " + why + "\n");

  Outcome as_file = Import({"--source", "claude_code", "--path", file, "--data-dir", data_});
  EXPECT_EQ(as_file.status, 1);
  // The single-file route has no summary to print on failure, so its output stays empty.
  EXPECT_EQ(as_file.out, "");
  EXPECT_EQ(as_file.err, "import failed: " + why + "\n");
  // Revision 0 is expected after both failures; the -1 makes an unreadable revision fail the check
  // too. The store is a temporary and closes at the end of this statement, before the next import.
  EXPECT_EQ(OpenArchive(data_)->SessionRevision().value_or(-1), 0);

  // The two failures as claude_code must not hold the file back under codex: it counts as
  // imported, not skipped.
  Outcome right = Import({"--source", "codex", "--path", dir, "--data-dir", data_});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(right.out,
            "imported codex directory " + dir + ": scanned=1 imported=1 skipped=0 failed=0\n");
}

// Uses a fake clock, so the 249 and 250 ms cases are exact. After the line at 250 ms, the calls at
// 400 and 401 ms are only 150 and 151 ms later and stay silent; the one at 410 ms prints because
// done has reached the total of 6.
TEST(ImportProgressPrinterTest, ThrottlesLinesBetweenTheFirstAndTheLast) {
  struct Call {
    int64_t at_ms, done;
    bool printed;
  } calls[] = {
      {0, 0, true},                                      // the first always
      {100, 1, false},                                   // 100 ms after the last line
      {249, 2, false}, {250, 3, true},                   // 250 ms after the last line
      {400, 4, false}, {401, 5, false}, {410, 6, true},  // the last always
  };
  // The start must not be the zero time: last_ would still look unset after the first line, and
  // the call at 100 ms would print.
  testsupport::FakeClock clock(base::Time::Unix(1'700'000'000));
  const base::Time start = clock.Now();
  std::ostringstream out;
  ImportProgressPrinter print(out, clock);
  std::string want;
  for (const Call& c : calls) {
    // Times are offsets from the start, not steps from the previous call.
    clock.Set(start.Add(c.at_ms * base::kMillisecond));
    print(c.done, 6);
    if (c.printed) {
      want += fmt::format(
          "progress source_total=6 source_processed={0} imported={0} skipped=0 failed=0 "
          "unit=sessions\n",
          c.done);
    }
  }
  // Compared once at the end, so an extra line counts against the printer as much as a missing
  // one.
  EXPECT_EQ(out.str(), want);
}

}  // namespace
}  // namespace strovia::cli
