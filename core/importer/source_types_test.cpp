/*
 * Checks how an import settles its source type, parser version and input file, first through the
 * helpers that decide each and then through ImportFile. Most tests run a table of rows through one
 * call and compare the outcome with text written in the row, so rewording an error message breaks
 * them. Tests that need files write them into a TempDir of their own, and those that import open a
 * store there too. Nothing therefore passes from one test to the next, but the rows of one test
 * share its store and see what earlier rows left in it.
 */
#include <gtest/gtest.h>

#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/importer/internal.h"

namespace strovia::importer {
namespace {

using testing::TempDir;
using testing::WriteText;

TEST(SourceTypeFromOptionTest, Aliases) {
  // Case and outer spaces do not count, and a hyphen matches an underscore: "  Claude-Code "
  // becomes "claude_code". Several spellings lead to one stored word, as "t3code" and "T3-Code"
  // both give "t3_code".
  const std::pair<std::string, std::string> cases[] = {
      {"  Claude-Code ", "claude_code"},
      {"claude", "claude_code"},
      {"CLAUDE_CODE", "claude_code"},
      {"codex", "codex"},
      {"Cline", "cline"},
      {"cursor", "cursor"},
      {"pi", "pi"},
      {"hermes", "hermes"},
      {"hermes_agent", "hermes"},
      {"Hermes-Agent", "hermes"},
      {"conductor", "conductor"},
      {"opencode", "opencode"},
      {"T3-Code", "t3_code"},
      {"t3code", "t3_code"},
      {"t3_code", "t3_code"},
  };
  for (const auto& [option, want] : cases) {
    auto got = internal::SourceTypeFromOption(option);
    // Ends the test on a refusal, since the next line reads the value; a wrong word is only
    // recorded and the remaining rows still run.
    ASSERT_TRUE(got) << option;
    EXPECT_EQ(*got, want) << option;
  }
  // The message quotes the option as the caller gave it, neither trimmed nor lowercased, with
  // control characters escaped: a trailing tab shows as \t. A space inside the name is not taken
  // for a hyphen, so "claude code" is refused.
  const std::pair<std::string, std::string> refused[] = {
      {"gemini", "unsupported source \"gemini\""},
      {" Gemini\t", "unsupported source \" Gemini\\t\""},
      {"", "unsupported source \"\""},
      {"claude code", "unsupported source \"claude code\""},
  };
  for (const auto& [option, want] : refused) {
    auto got = internal::SourceTypeFromOption(option);
    ASSERT_FALSE(got) << option;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(ParserVersionForPathTest, ByTypeAndPath) {
  TempDir dir;
  const std::string legacy_json = dir.File("storage/session/proj1/ses_1.json");
  WriteText(legacy_json, "{}");
  const std::string legacy_db = dir.File("db/storage/session/proj1/ses_2.json");
  // The length is passed because the text holds a NUL: 15 characters, the NUL and 12 more make 28
  // bytes. Built from the bare literal, the string would stop at 15 bytes and lack the full
  // header.
  WriteText(legacy_db, std::string("SQLite format 3\0rest-of-page", 28));
  const std::string project_layout = dir.File("project/p1/storage/session/info/ses_3.JSON");
  WriteText(project_layout, "{}");

  // Markdown files, whatever the case of the extension, get the memory version for codex and
  // claude_code, while cline keeps its own. For opencode the path decides first: a .json needs a
  // directory between storage/session and the file name to count as legacy, so
  // storage/session/ses.json gets the SQLite version. An unknown type yields an empty version, not
  // an error.
  const struct {
    std::string type, path, want;
  } cases[] = {
      {"codex", "/m/notes.md", "agent_memory-v1"},
      {"claude_code", "/m/MEMORY.MD", "agent_memory-v1"},
      {"cline", "/m/notes.md", "cline-v1"},
      {"codex", "/s/rollout.jsonl", "codex-v7"},
      {"claude_code", "/p/a.jsonl", "claude_code-v3"},
      {"pi", "/p/a.jsonl", "pi-v1"},
      {"cursor", "/p/a.json", "cursor-v2"},
      {"hermes", "/h/state.db", "hermes-sqlite-v1"},
      {"t3_code", "/t/state.sqlite", "t3-code-sqlite-v1"},
      {"conductor", "/c/conductor.db", "conductor-sqlite-v1"},
      {"opencode", "/o/opencode.db", "opencode-sqlite-v1"},
      {"opencode", legacy_json, "opencode-legacy-json-v1"},
      {"opencode", project_layout, "opencode-legacy-json-v1"},
      // A legacy path that holds a database, and one that cannot be read.
      {"opencode", legacy_db, "opencode-sqlite-v1"},
      {"opencode", dir.File("gone/storage/session/p/ses.json"), "opencode-legacy-json-v1"},
      {"opencode", dir.File("storage/session/ses.json"), "opencode-sqlite-v1"},
      {"gemini", "/g/a.jsonl", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParserVersionForPath(c.type, c.path), c.want) << c.type << " " << c.path;
  }
}

TEST(HasSQLiteHeaderTest, HeaderShortFileAndMissingFile) {
  TempDir dir;
  // The third file gets 15 bytes, one short of the 16-byte header, which must read as "no header"
  // and not as a failure.
  const std::string db = dir.File("a.db"), text = dir.File("b.json"), short_file = dir.File("c");
  WriteText(db, std::string("SQLite format 3\0", 16) + "page");
  WriteText(text, "{\"format\":\"strovia_source_snapshot_v1\"}");
  WriteText(short_file, "SQLite format 3");
  // Each fallback is the opposite of the expected answer, so a read that fails cannot pass for a
  // correct result.
  EXPECT_EQ(internal::HasSQLiteHeader(db).value_or(false), true);
  EXPECT_EQ(internal::HasSQLiteHeader(text).value_or(true), false);
  EXPECT_EQ(internal::HasSQLiteHeader(short_file).value_or(true), false);
  auto missing = internal::HasSQLiteHeader(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open source file: "))
      << missing.error().message();
  // The added "open source file: " text must keep the cause reachable, so that callers can still
  // tell a missing file from other errors.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(ImportFileTest, InputChecks) {
  TempDir dir;
  auto store = testing::OpenStore(dir.File("strovia.db"));
  const base::Context ctx = base::Context::Background();
  // The first row is wrong twice, with no store and a blank path, and so fixes which check speaks
  // first. The gemini rows name a file the test never creates, yet the refused type is what gets
  // reported.
  const struct {
    bool with_store;
    std::string type, path, want;
  } cases[] = {
      {false, "codex", "  ", "store is required"},
      {true, "codex", " \t\n", "path is required"},
      {true, "gemini", "/x.jsonl", "unsupported source \"gemini\""},
      {true, "Gemini ", "/x.jsonl", "unsupported source \"Gemini \""},
      {true, "hermes", dir.File("state.db"), "open source file: "},  // header test of a .json only
  };
  for (const auto& c : cases) {
    ImportOptions o;
    o.SourceType = c.type;
    o.Path = c.path;
    auto r = ImportFile(ctx, c.with_store ? store.get() : nullptr, o);
    ASSERT_FALSE(r) << c.want;
    // The text in the hermes row only selects this branch; the message really expected is the one
    // checked inside it.
    if (c.want == "open source file: ") {
      // Hermes never tests the header: a missing database reaches its walk.
      EXPECT_TRUE(r.error().message().starts_with("stat Hermes database: ")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(ImportFileTest, FilesOfNoKindReachTheDatabaseWalk) {
  TempDir dir;
  auto store = testing::OpenStore(dir.File("strovia.db"));
  const std::string json = dir.File("snap.JSON");
  WriteText(json, "{}");
  // Named .json but holding just the 16 header bytes, the reverse of snap.JSON, which has no
  // header at all. Between them they show that neither the extension nor the content keeps these
  // types from their database reader.
  const std::string db = dir.File("x.json");
  WriteText(db, std::string("SQLite format 3\0", 16));
  const struct {
    std::string type, path, want;
  } cases[] = {
      {"t3-code", json, "inspect T3 Code table projection_projects: "},
      {"t3_code", db, "inspect T3 Code table projection_projects: "},
      {"conductor", json, "inspect conductor table repos: "},
      {"hermes", json, "file is not a database"},
      {"opencode", db, "inspect opencode table session: "},
      {"opencode", dir.File("missing.json"), "open source file: "},
  };
  for (const auto& c : cases) {
    ImportOptions o;
    o.SourceType = c.type;
    o.Path = c.path;
    auto r = ImportFile(base::Context::Background(), store.get(), o);
    // Every row has to fail; the prefix then tells how far the import got. Only the last opencode
    // row stops at opening the file, because that file does not exist.
    ASSERT_FALSE(r) << c.type << " " << c.path;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST(ImportFileTest, EmptyTranscriptImportsNothing) {
  TempDir dir;
  auto store = testing::OpenStore(dir.File("strovia.db"));
  const std::string path = dir.File("empty.jsonl");
  WriteText(path, "");
  // The first pair spells out its type because the list's element type is deduced from it; a bare
  // braced pair gives the compiler nothing to deduce from.
  for (const auto& [type, want] :
       {std::pair<std::string, std::string>{" Claude-Code ", "claude_code"}, {"codex", "codex"}}) {
    ImportOptions o;
    o.SourceType = type;
    o.Path = path;
    auto r = ImportFile(base::Context::Background(), store.get(), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Sessions, 0);
    EXPECT_EQ(r->SessionID, "");
    EXPECT_EQ(r->SourceType, want);
    EXPECT_EQ(r->ParseOffset, 0);
    // The digits are the SHA-256 of empty input, in keeping with a parse offset of 0.
    EXPECT_EQ(r->PrefixHash,
              "sha256w:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(r->Replace);
    EXPECT_EQ(r->Redactions, 0);
    // Parsing is timed even when it finds nothing, whereas the store time stays 0 because no
    // session rows are written.
    EXPECT_GT(r->Timings.Parse, 0);
    EXPECT_EQ(r->Timings.Store, 0);
  }
  // Read after both imports: neither may move the revision. A failed read gives -1 and so fails
  // the check too.
  EXPECT_EQ(store->SessionRevision().value_or(-1), 0);
}

// A file of another agent's fails as malformed, naming the type detection
// gives it, and stores nothing, whether the chosen parser finds nothing in
// it or reads messages out of it (the Codex reader takes a Claude Code
// transcript's plain message records); the agent's own files, and a file
// that no agent's rules claim, import as before.
TEST(ImportFileTest, AnotherAgentsFileFailsNamingItsType) {
  TempDir dir;
  auto store = testing::OpenStore(dir.File("strovia.db"));
  const std::string rollout = dir.File("rollout-1.jsonl");
  WriteText(rollout, testing::CodexMeta("th-1") +
                         testing::CodexMessage(1, "user", "fix the build") +
                         testing::CodexCommand(2, "c1", "make"));
  const std::string claude = dir.File("claude.jsonl");
  WriteText(claude, testing::ClaudeUser("s-1", 1, "fix the build") +
                        testing::ClaudeCommand("s-1", 2, "running", "make"));
  // Claude Code bookkeeping alone: no agent's rules claim it.
  const std::string summary = dir.File("summary.jsonl");
  WriteText(summary, R"({"type":"summary","summary":"Build fix","leafUuid":"u-9"})"
                     "\n");
  // The refused rows come first and the same two files are then imported under their own types
  // into the same store, so a refusal must leave nothing behind that blocks a later import.
  const struct {
    std::string type, path, detected;  // detected: blank when the import succeeds
  } cases[] = {
      {"claude_code", rollout, "codex"}, {"codex", claude, "claude_code"}, {"codex", rollout, ""},
      {"claude_code", claude, ""},       {"claude_code", summary, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path);
    // Taken anew for each row, because the store is shared and an earlier successful import may
    // have moved the revision.
    const int64_t revision = store->SessionRevision().value_or(-1);
    ImportOptions o;
    o.SourceType = c.type;
    o.Path = c.path;
    auto r = ImportFile(base::Context::Background(), store.get(), o);
    if (c.detected.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    // For the second row this reads "parse codex", the path, then "holds no codex session; sources
    // detect gives source_type=claude_code": the chosen type appears twice, the detected one last.
    EXPECT_EQ(r.error().message(), "parse " + c.type + " " + c.path + ": holds no " + c.type +
                                       " session; sources detect gives source_type=" + c.detected);
    EXPECT_TRUE(parsers::IsMalformed(r.error()));
    EXPECT_EQ(store->SessionRevision().value_or(-1), revision);
  }
}

}  // namespace
}  // namespace strovia::importer
