// The import and reprocess commands as a user runs them on real agent
// transcripts: a fresh data directory, a single file kept raw and then
// re-imported from that copy once the agent's file is out of reach, and a
// whole project directory with machine-readable progress.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/realworld_testing.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/archive_files.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

// Runs import on single files and on whole folders, then checks the printed counts, the exit
// status and what the archive holds afterwards, by searching, reprocessing or reading its
// database. Real transcripts come from the directory named here; the other tests write small ones
// of their own. Most tests run several commands on one data directory, and their order matters: a
// later command shows what an earlier one stored, skipped or recorded as failed. The tests with
// the wrong agent type end with the right import into the same archive, which shows that a refused
// file is not blocked.
const std::string kImportRealWorld = STROVIA_REALWORLD_DIR;

// Cuts the text at each newline and drops what follows the last one: "a\nb\n" gives a and b, and
// "a\nb" gives only a. Output whose last line lacks its newline therefore comes out one line short
// and fails the checks on the number of lines or on the last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// The steps build on each other: the import must keep a raw copy, the session id is read from its
// output, and reprocess must then arrive at the same session from that copy alone.
TEST(ImportE2E, ARealCodexTranscriptIsImportedKeptAndReprocessedFromItsCopy) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  const std::string d = tmp / "data";
  Env env(tmp / "home");
  // A copy the test may delete; the real file stays where it is.
  auto bytes =
      base::ReadFile(kImportRealWorld +
                     "/codex/codemie-real/"
                     "rollout-2026-05-11T11-26-55-019e1625-789d-76c0-80ab-3724b5ddb799.jsonl");
  ASSERT_TRUE(bytes) << bytes.error().message();
  const std::string file = tmp / "rollout.jsonl";
  ASSERT_TRUE(base::WriteFile(file, *bytes));

  // The source is written Codex here and printed as codex, so the command must accept the name in
  // this spelling. --preserve-raw is what makes the blobs directory and the copy that reprocess
  // needs further down.
  Result imported = RunStrovia(
      {"import", "--source", "Codex", "--path", file, "--data-dir", d, "--preserve-raw"}, env);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  EXPECT_THAT(
      imported.out,
      MatchesRegex("imported codex session [^ ]+: [1-9][0-9]* messages, [1-9][0-9]* events, "
                   "[1-9][0-9]* chunks, 0 redactions, 1 artifacts\n"));
  // The id runs from the end of the fixed words to the first colon followed by a space. A colon
  // inside the id does not end it: from "codex:ab: 3 messages" the cut gives codex:ab.
  const size_t id_start = std::string("imported codex session ").size();
  const std::string session =
      imported.out.substr(id_start, imported.out.find(": ", id_start) - id_start);
  EXPECT_TRUE(*base::Exists(d + "/machine.json"));
  EXPECT_TRUE(*base::Exists(d + "/blobs"));

  // What was imported can be found.
  Result found = RunStrovia({"search", "defailt context", "--flat", "--data-dir", d}, env);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(found.out, ::testing::HasSubstr(session));

  // With the file gone, a reprocess that went back to the agent's path instead of the kept copy
  // would fail.
  ASSERT_TRUE(base::Remove(file));
  Result again = RunStrovia({"reprocess", "--source", "codex", "--data-dir", d}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  std::vector<std::string> lines = Lines(again.out);
  ASSERT_EQ(lines.size(), 2u) << again.out;
  EXPECT_THAT(lines[0], MatchesRegex("reprocessed " + d + "/blobs/[^ ]+ session=" + session +
                                     " parser=codex-v7 messages=[1-9][0-9]* chunks=[1-9][0-9]*"));
  EXPECT_EQ(lines[1], "reprocess codex complete: succeeded=1 failed=0");
}

TEST(ImportE2E, AClaudeCodeProjectDirectoryWithProgress) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  const std::string d = tmp / "data";
  const std::string dir = kImportRealWorld + "/claude_code/codemie-write-edit-bash-flat-agents";
  Result r = RunStrovia(
      {"import", "--source", "claude_code", "--path", dir, "--data-dir", d, "--progress"},
      Env(tmp / "home"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = Lines(r.out);
  // At least three lines: the progress line before any file is processed, one or more after it,
  // and the closing summary.
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_THAT(
      lines.front(),
      MatchesRegex(
          "progress source_total=([1-9][0-9]*) source_processed=0 imported=0 skipped=0 failed=0"));
  // Covers the lines between the first and the last, which have their own patterns: with five
  // lines, indexes 1 to 3. failed=0 must hold on each of them, not just at the end.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_THAT(lines[i], MatchesRegex("progress source_total=[0-9]+ source_processed=[0-9]+ "
                                       "imported=[0-9]+ skipped=[0-9]+ failed=0"));
  }
  EXPECT_THAT(lines.back(),
              MatchesRegex("imported claude_code directory " + dir +
                           ": scanned=[1-9][0-9]* imported=[1-9][0-9]* skipped=0 failed=0"));

  // Nothing changed, so a second pass only skips.
  Result second = RunStrovia({"import", "--source", "claude_code", "--path", dir, "--data-dir", d},
                             Env(tmp / "home"));
  ASSERT_EQ(second.status, 0) << second.err;
  // Only the end of the line is matched, which leaves the scanned count open. The skipped count
  // must not be zero, or a pass that found no files at all would also fit.
  EXPECT_THAT(second.out, ContainsRegex("imported=0 skipped=[1-9][0-9]* failed=0\n$"));
}

// A file imported by a name relative to the working directory, then found
// by a pass over its folder, is one copy of its session: its messages once,
// one import state, and a rewrite of the file leaves none of the old ones.
TEST(ImportE2E, AFileNamedRelativelyIsTheFileAPassFinds) {
  TempDir tmp;
  const std::string d = tmp / "data";
  Env env(tmp / "home");
  const std::string id = "0199a000-0000-7000-8000-0000000000ab";
  const std::string rel = "codex/2026/01/05/rollout-2026-01-05T10-00-00-" + id + ".jsonl";
  // Builds a session_meta record and 26 user messages, their seconds padded to two digits from 01
  // to 26 and their texts running from "first 1" to "first 26" for the tag first. Id and times are
  // the same for every tag, so a rewrite differs only in its texts.
  auto rollout = [&](const std::string& tag) {
    std::string out =
        R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
        R"(","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}})"
        "\n";
    for (int i = 1; i <= 26; ++i) {
      out +=
          R"({"timestamp":"2026-01-05T10:00:)" + std::string(i < 10 ? "0" : "") +
          std::to_string(i) +
          R"(.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
          tag + " " + std::to_string(i) + "\"}]}}\n";
    }
    return out;
  };
  // Sums up the archive in one string, with a count and first pair for each session, so that one
  // comparison covers it all. If the file were stored as two sessions, a second pair would follow
  // and messages would be 52. A count that cannot be read shows as -1.
  auto counts = [&] {
    auto store = sqlite::Store::Open(d + "/strovia.db");
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return std::string();
    auto messages = (*store)->CountRows("messages");
    auto states = (*store)->CountRows("import_state");
    auto sessions = (*store)->ListSessions();
    EXPECT_TRUE(messages && states && sessions);
    std::string out =
        fmt::format("messages={} states={}", messages.value_or(-1), states.value_or(-1));
    for (const schema::Session& s : sessions.value_or(std::vector<schema::Session>{})) {
      int first = 0;
      for (const schema::Message& m :
           (*store)->ListMessages(s.ID).value_or(std::vector<schema::Message>{})) {
        // starts_with adds 1 or 0, so first is the number of messages that still carry the text of
        // the first version.
        first += m.Text.starts_with("first");
      }
      out += fmt::format(" count={} first={}", s.MessageCount, first);
    }
    return out;
  };
  ASSERT_TRUE(base::MkdirAll(tmp / "codex/2026/01/05"));
  ASSERT_TRUE(base::WriteFile(tmp / rel, rollout("first")));
  // The last argument is the working directory that the ./codex path is resolved against. The pass
  // after it reaches the same file through the absolute path of its folder.
  Result one = RunStrovia({"import", "--source", "codex", "--path", "./" + rel, "--data-dir", d},
                          env, tmp.path());
  ASSERT_EQ(one.status, 0) << one.err;
  Result pass =
      RunStrovia({"import", "--source", "codex", "--path", tmp / "codex", "--data-dir", d}, env);
  ASSERT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(counts(), "messages=26 states=1 count=26 first=26");

  ASSERT_TRUE(base::WriteFile(tmp / rel, rollout("second")));
  pass = RunStrovia({"import", "--source", "codex", "--path", tmp / "codex", "--data-dir", d}, env);
  ASSERT_EQ(pass.status, 0) << pass.err;
  // messages=26 together with first=0 shows that the old messages were replaced. Had the new ones
  // been added, messages would be 52 and first 26.
  EXPECT_EQ(counts(), "messages=26 states=1 count=26 first=0");
}

TEST(ImportE2E, AMissingPathIsAUsageErrorAndTouchesNothing) {
  TempDir tmp;
  const std::string d = tmp / "data";
  Result r = RunStrovia({"import", "--source", "codex", "--path", tmp / "nope", "--data-dir", d},
                        Env(tmp / "home"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "import failed: path " + (tmp / "nope") + ": stat " + (tmp / "nope") +
                       ": no such file or directory\n");
  // The missing path must be noticed before the data directory is created.
  EXPECT_FALSE(*base::Exists(d));
}

// A folder of Codex rollouts imported as Claude Code: the file counts
// failed, its line names the type `sources detect` gives, nothing is
// searchable, and the import the note points to works.
TEST(ImportE2E, AFolderOfAnotherAgentFailsWithTheTypeSourcesDetectGives) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const Env env(tmp / "home");
  const std::string dir = tmp / "codex-sessions";
  const std::string file = dir + "/rollout-2026-01-05T10-00-00-0195-dd.jsonl";
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFile(
      file,
      R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":"0195-dd","cwd":"/home/dev/shop"}})"
      "\n"
      R"({"timestamp":"2026-01-05T10:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"why is the ledger flaky"}]}})"
      "\n"));

  // Detection runs first because its output is part of the error line expected below; a different
  // answer ends the test here.
  Result detect = RunStrovia({"sources", "detect", "--path", dir}, env);
  ASSERT_EQ(detect.status, 0) << detect.err;
  ASSERT_EQ(detect.out, "source_type=codex\n");

  Result wrong =
      RunStrovia({"import", "--source", "claude_code", "--path", dir, "--data-dir", d}, env);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "imported claude_code directory " + dir +
                           ": scanned=1 imported=0 skipped=0 failed=1\n");
  const std::vector<std::string> errs = Lines(wrong.err);
  ASSERT_EQ(errs.size(), 1u) << wrong.err;
  // Lines has removed the newline from the error line, so the one at the end of detect.out is cut
  // off as well: "source_type=codex\n" has 18 characters and 17 are kept.
  EXPECT_THAT(errs[0], MatchesRegex("import failed: claude_code " + file +
                                    ": .*holds no "
                                    "claude_code session; sources detect gives " +
                                    detect.out.substr(0, detect.out.size() - 1)));
  // A search without a hit is no failure: it exits with 0 and says so on standard output.
  Result none = RunStrovia({"search", "ledger", "--flat", "--data-dir", d}, env);
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no results for \"ledger\"\n");

  Result right = RunStrovia({"import", "--source", "codex", "--path", dir, "--data-dir", d}, env);
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(right.out,
            "imported codex directory " + dir + ": scanned=1 imported=1 skipped=0 failed=0\n");
  Result found = RunStrovia({"search", "ledger", "--flat", "--data-dir", d}, env);
  EXPECT_THAT(found.out, ::testing::HasSubstr("codex"));
}

// A real Claude Code projects folder imported as Codex, whose reader takes
// plain message records: every file fails naming the agent `sources detect`
// gives, nothing is stored as Codex, and the right import afterwards holds
// each session once.
TEST(ImportE2E, AClaudeCodeFolderImportedAsCodexIsRefusedAndNotDoubled) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  const std::string d = tmp / "data";
  const Env env(tmp / "home");
  const std::string dir = kImportRealWorld + "/claude_code/codemie-write-edit-bash-flat-agents";

  Result wrong = RunStrovia({"import", "--source", "codex", "--path", dir, "--data-dir", d}, env);
  EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
  EXPECT_THAT(wrong.out,
              MatchesRegex("imported codex directory " + dir +
                           ": scanned=[1-9][0-9]* imported=0 skipped=0 failed=[1-9][0-9]*\n"));
  const std::vector<std::string> errs = Lines(wrong.err);
  // Without this check an empty error output would pass, as the loop below would have nothing to
  // look at.
  ASSERT_FALSE(errs.empty());
  for (const std::string& line : errs) {
    // The summary repeats the directory as it was given, while the lines for single files carry
    // its cleaned form. If the configured directory held /a/../b, they would show /b.
    EXPECT_THAT(line, MatchesRegex("import failed: codex " + base::filepath::Clean(dir) +
                                   "/.*: holds no codex session; sources detect gives "
                                   "source_type=claude_code"));
  }

  Result right =
      RunStrovia({"import", "--source", "claude_code", "--path", dir, "--data-dir", d}, env);
  EXPECT_EQ(right.status, 0) << right.err;
  Result found = RunStrovia({"search", "three simple files", "--flat", "--data-dir", d}, env);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(found.out, ContainsRegex("claude_code:4c2ddfdc-b619-4525-8d03-1950fb1b0257 "));
  // The colon matters: session ids begin with their source type, as in the line above, so this
  // looks for a session stored as Codex and not for the mere word.
  EXPECT_THAT(found.out, ::testing::Not(ContainsRegex("codex:")));
}

// A Claude Code folder imported as Codex, again and again: each run tries
// the file again and counts it failed with the same line, never as skipped
// or done, and nothing is stored, until the right import takes it; its
// success then leaves nothing to fail.
TEST(ImportE2E, AFileThatFailedFailsAgainOnEveryImportUntilItImports) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const Env env(tmp / "home");
  const std::string dir = tmp / "claude-project";
  const std::string file = dir + "/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl";
  // The transcript is built with the same id that its file name carries.
  WriteText(file, ClaudeTranscript("5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "ledger"));
  const std::string db = d + "/strovia.db";

  std::string first_err;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    Result wrong = RunStrovia(
        {"import", "--source", "codex", "--path", dir, "--data-dir", d, "--preserve-raw"}, env);
    EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
    EXPECT_EQ(wrong.out,
              "imported codex directory " + dir + ": scanned=1 imported=0 skipped=0 failed=1\n");
    EXPECT_THAT(wrong.err, MatchesRegex("import failed: codex " + file +
                                        ": .*holds no codex session; sources detect gives "
                                        "source_type=claude_code\n"));
    // The first run only sets the text to compare with, so the check below has force from the
    // second run on.
    if (run == 1) first_err = wrong.err;
    EXPECT_EQ(wrong.err, first_err);
    EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM sessions"), "0");
    // The count stays at 1 through all three runs: a failure that is met again must not add a row.
    // One row per attempt would already show 2 in the second run.
    EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM import_failures"), "1");
  }

  Result right =
      RunStrovia({"import", "--source", "claude_code", "--path", dir, "--data-dir", d}, env);
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(right.out, "imported claude_code directory " + dir +
                           ": scanned=1 imported=1 skipped=0 failed=0\n");
  EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM sessions WHERE source_type = 'claude_code'"), "1");
  // Only after a success is the unchanged file skipped. The failed runs above had to report
  // skipped=0 for the very same file.
  Result again =
      RunStrovia({"import", "--source", "claude_code", "--path", dir, "--data-dir", d}, env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "imported claude_code directory " + dir +
                           ": scanned=1 imported=0 skipped=1 failed=0\n");
}

}  // namespace
}  // namespace strovia::e2e
