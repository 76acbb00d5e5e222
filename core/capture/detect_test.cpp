/*
 * Pins down how a path is turned into a source type word: single files by name and then contents,
 * directories by the rank and walk order of their candidates, failures by their message. The tests
 * with made-up data build small trees in a temporary directory and mostly go through detect, which
 * supplies a context that does not end. The table for single files also calls
 * internal::detectSourceFile, so both layers must agree. The last test runs over recorded
 * transcripts instead and is skipped when an agent has none.
 */
#include "core/capture/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/realworld_testing.h"
#include "core/capture/capture_testing.h"

namespace strovia::capture {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

base::Result<std::string> detect(std::string_view path) {
  return DetectSourceType(base::Context::Background(), path);
}

TEST(DetectSourceFile, ByNameThenContents) {
  TempDir dir;
  struct Case {
    const char* file;
    const char* content;
    const char* want;  // empty: nothing found
  };
  // Names win over contents: taskHistory.json holding "not json" is still cline. In codex.jsonl
  // the first two records decide nothing and the third, event_msg, does, so the later sessionId
  // cannot turn the answer into claude_code. A malformed line spoils the whole file even when the
  // record before it would have sufficed. Type words are compared trimmed and without regard to
  // case, while the key "Messages" does not stand for "messages".
  const Case cases[] = {
      {"a/taskHistory.json", "not json", "cline"},
      {"a/X.MESSAGES.JSON", "", "cline"},
      {"a/ui_messages.json", "[]", "cline"},
      {"a/state.sqlite", "", "t3_code"},
      {"a/state.db", "anything", "hermes"},
      {"a/conductor.db", "", "conductor"},
      {"a/OpenCode-dev.db", "", "opencode"},
      {"a/other.db", "", ""},
      {"a/c.json", "{\"messages\": null}", "cursor"},
      {"a/arr.json", "[{\"messages\": []}]", ""},
      {"a/obj.json", "{\"Messages\": []}", ""},
      {"a/bad.json", "{\"messages\": [}", ""},
      {"a/pi.jsonl", "{\"type\": \" Session \", \"id\": \"s1\"}\n", "pi"},
      {"a/pi-blank-id.jsonl", "{\"type\": \"session\", \"id\": \" \"}\n", ""},
      {"a/claude.jsonl", "{\"type\": \"session\", \"id\": 5, \"sessionId\": \"x\"}\n",
       "claude_code"},
      {"a/codex.jsonl", "{}\n{\"type\": 3}\n{\"type\": \"event_msg\"}\n{\"sessionId\": \"late\"}\n",
       "codex"},
      {"a/cursor.jsonl", "{\"created_at\": \"2026-01-01\"}\n", "cursor"},
      {"a/codex-old.jsonl", "{\"session_id\": \"s\", \"timestamp\": \"t\"}\n", "codex"},
      {"a/half.jsonl", "{\"session_id\": \"s\", \"timestamp\": 1}\n", ""},
      {"a/malformed-middle.jsonl", "{\"sessionId\": \"x\"}\nnot json\n{}\n", ""},
      {"a/.codex/memories/note.md", "", "codex"},
      {"a/.claude/projects/p/memory/m.md", "", "claude_code"},
      {"a/.claude/projects/p/notes.md", "", ""},
      {"a/readme.txt", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir.Write(c.file, c.content);
    std::optional<std::string> got = internal::detectSourceFile(path);
    EXPECT_EQ(got.value_or(""), c.want);
    base::Result<std::string> whole = detect(path);
    // An empty want means nullopt from the inner function and an error from the public one, whose
    // text says "at" because the path is a file.
    if (std::string_view(c.want).empty()) {
      ASSERT_FALSE(whole.has_value());
      EXPECT_EQ(whole.error().message(),
                "could not auto-detect a supported transcript format at " + path);
    } else {
      // On failure the error text takes the place of the value, so a mismatch prints why detection
      // gave up.
      EXPECT_EQ(whole.value_or(whole.error().message()), c.want);
    }
  }
}

TEST(DetectSourceType, DirectoriesByPriority) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* want;  // empty: the "under" failure
  };
  const char* codex = "{\"type\": \"session_meta\"}\n";
  // The file that should lose often comes first in walk order, as a/codex.jsonl does before
  // z/task/ui_messages.json, so a plain first-match walk would fail these cases.
  const std::vector<Case> cases = {
      {"cline before codex",
       {{"a/codex.jsonl", codex}, {"z/task/ui_messages.json", "[]"}},
       "cline"},
      {"database before transcripts", {{"a/codex.jsonl", codex}, {"z/state.db", ""}}, "hermes"},
      {"jsonl before json", {{"a/c.json", "{\"messages\": []}"}, {"b/c.jsonl", codex}}, "codex"},
      {"undetectable candidates are passed over",
       {{"a/x.jsonl", "{}\n"}, {"b/c.json", "{\"messages\": []}"}},
       "cursor"},
      {"walk order among equals",
       {{"b/p.jsonl", "{\"type\":\"session\",\"id\":\"1\"}\n"}, {"a/c.jsonl", codex}},
       "codex"},
      {"plain markdown", {{"notes/a.md", "# x"}, {"b.txt", "x"}}, ""},
      {"hidden below .git and node_modules",
       {{".git/c.jsonl", codex}, {"node_modules/p/state.db", ""}, {"src/.git/x/state.db", ""}},
       ""},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Made even when the case has no files; without it "empty" would end in a stat error instead
    // of the "under" failure.
    dir.Mkdir("root");
    for (const auto& [file, content] : c.files) dir.Write(std::string("root/") + file, content);
    // The trailing slash is deliberate: the expected message names the root without it, so the
    // path must be cleaned before it is reported.
    base::Result<std::string> got = detect(dir.Path("root/"));
    if (std::string_view(c.want).empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                "could not auto-detect a supported transcript format under " + dir.Path("root"));
    } else {
      EXPECT_EQ(got.value_or(got.error().message()), c.want);
    }
  }
}

TEST(DetectSourceType, LinksAndCandidateLimit) {
  TempDir dir;
  dir.Write("target/state.db");
  dir.Write("other/x.jsonl", "{\"sessionId\": \"s\"}\n");
  dir.Mkdir("root");
  // By its name this link would be hermes, and following root/dir would reach the same database,
  // so an error here shows that a walk does neither.
  dir.Symlink(dir.Path("target/state.db"), "root/state.db");
  dir.Symlink(dir.Path("target"), "root/dir");
  auto none = detect(dir.Path("root"));
  ASSERT_FALSE(none.has_value()) << "links are never candidates";

  // A pipe named like a transcript is passed over instead of read.
  ASSERT_EQ(::mkfifo(dir.Path("root/a.jsonl").c_str(), 0600), 0);
  // Sorts after the pipe a.jsonl, so the codex answer proves that the walk got past it. Opening a
  // pipe that has no writer for reading would normally block the test.
  dir.Write("root/b.jsonl", "{\"type\": \"response_item\"}\n");
  EXPECT_EQ(detect(dir.Path("root")).value_or("?"), "codex");

  // A link given as the path is judged by its own name.
  std::string link = dir.Symlink(dir.Path("other/x.jsonl"), "named.json");
  auto named = detect(link);
  ASSERT_FALSE(named.has_value())
      << "the target's JSONL records are not looked at for a .json name";
  EXPECT_EQ(named.error().message(),
            "could not auto-detect a supported transcript format at " + link);
  // The target holds JSONL, yet the database name of the link settles the type without a look at
  // the contents.
  std::string db = dir.Symlink(dir.Path("other/x.jsonl"), "conductor.db");
  EXPECT_EQ(detect(db).value_or("?"), "conductor");

  // Only the first 256 candidates in walk order are read.
  TempDir many;
  // Zero padding makes byte order equal number order. The files 000 to 255 use up the 256
  // candidates, so b/late.jsonl is number 257 and its sessionId goes unread.
  for (int i = 0; i < 256; ++i) many.Write(fmt::format("a/{:03}.jsonl", i), "{}\n");
  many.Write("b/late.jsonl", "{\"sessionId\": \"s\"}\n");
  auto limited = detect(many.path());
  ASSERT_FALSE(limited.has_value());
  EXPECT_THAT(limited.error().message(), ::testing::StartsWith("could not auto-detect"));
  // Rewrites the first candidate, which lies within the limit, to show that the failure above came
  // from the limit and not from the record.
  many.Write("a/000.jsonl", "{\"sessionId\": \"s\"}\n");
  EXPECT_EQ(detect(many.path()).value_or("?"), "claude_code");
}

TEST(DetectSourceType, PathErrors) {
  TempDir dir;
  // Points "~" at the temporary directory, so the home paths below resolve inside it and the
  // messages can be compared in expanded form.
  ScopedEnv home("HOME", dir.path());
  dir.Write("h/state.sqlite");
  EXPECT_EQ(detect("~/h/state.sqlite").value_or("?"), "t3_code");

  auto blank = detect("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "source path is required");

  auto missing = detect("~/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "stat source root " + dir.Path("missing") + ": stat " +
                                           dir.Path("missing") + ": no such file or directory");

  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  // The directory exists, so the stat succeeds and the error must come from the ended context
  // during the scan. Is has to find ErrCanceled beneath the added prefix.
  auto canceled = DetectSourceType(ctx, dir.Path("h"));
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));
  EXPECT_EQ(canceled.error().message(), "scan source root " + dir.Path("h") + ": context canceled");
}

}  // namespace
}  // namespace strovia::capture

namespace strovia::capture {
namespace {

// Real transcripts of both agents, as their own tools wrote them.
TEST(DetectSourceType, RealTranscripts) {
  STROVIA_REQUIRE_REALWORLD();
  const std::string base = STROVIA_REALWORLD_DIR;
  for (const char* agent : {"claude_code", "codex"}) {
    std::error_code ec;
    int seen = 0;
    // With ec, a directory that cannot be opened gives an end iterator instead of an exception;
    // seen then stays 0 and the test is skipped rather than passed without a check.
    for (const auto& entry : std::filesystem::directory_iterator(base + "/" + agent, ec)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
      SCOPED_TRACE(path);
      ++seen;
      EXPECT_EQ(detect(path).value_or("none"), agent);
    }
    if (seen == 0) GTEST_SKIP() << "no real transcripts of " << agent;
    // The directory as a whole must give the same answer as its single files.
    EXPECT_EQ(detect(base + "/" + agent).value_or("none"), agent);
  }
}

}  // namespace
}  // namespace strovia::capture
