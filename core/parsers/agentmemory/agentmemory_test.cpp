/*
 * Pins down how a native memory file becomes a session with one system message. The first tests
 * call the title and path helpers directly; the later ones write small home-directory trees into a
 * temporary directory, or read fixtures, and check what ParseFile makes of them. Identity is the
 * thread through these tests: the session id follows the source and the logical path, so the home
 * directory and the text have no part in it. The failure cases separate malformed content from
 * plain errors.
 */
#include "core/parsers/agentmemory/agentmemory.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/text.h"
#include "core/parsers/agentmemory/project_path.h"
#include "core/parsers/parsers_testing.h"

namespace strovia::parsers::agentmemory {
namespace {

using parsers::testing::ReadFileOrEmpty;
using parsers::testing::TempDir;

const std::string kTestdata = STROVIA_TESTDATA_DIR;

TEST(MemoryTitle, Cases) {
  struct Case {
    std::string name, text, want;
  };
  // The cases fix an order of sources: a non-blank name in closed front matter, then the first
  // heading that has text, then the file name without its extension. With unclosed front matter
  // the "name: x" line counts for nothing and "# Heading" wins.
  const Case cases[] = {
      {"quoted name in front matter", "---\nname: \"Shop notes\"\n---\n# Heading", "Shop notes"},
      {"single quotes", "---\nkind: x\n name : 'Other' \n---\nbody", "Other"},
      {"front matter without name", "---\ndescription: d\n---\n\n## Second level", "Second level"},
      {"empty name falls through", "---\nname:   \n---\n# H", "H"},
      {"unclosed front matter", "---\nname: x\n# Heading", "Heading"},
      {"bare number signs skipped", "#\n###   \n### Third\n", "Third"},
      {"no heading", "just text", "memo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file name goes into each case, so "memo" can come from nowhere but the fallback.
    EXPECT_EQ(MemoryTitle(c.text, "memo.md"), c.want);
  }
}

TEST(MemoryLogicalPath, Cases) {
  EXPECT_EQ(MemoryLogicalPath("/home/a/.claude/projects/-x/memory/n.md", "claude_code"),
            "projects/-x/memory/n.md");
  // Doubled slashes, "." and ".." are resolved, so two spellings of one file give one logical
  // path.
  EXPECT_EQ(
      MemoryLogicalPath("/home/a/.claude//projects/./-x/memory/../memory/n.md", "claude_code"),
      "projects/-x/memory/n.md");
  // With two marker folders the last one counts: the result starts at "projects/c", not at
  // "projects/b".
  EXPECT_EQ(MemoryLogicalPath("/a/projects/b/projects/c/n.md", "claude_code"), "projects/c/n.md");
  EXPECT_EQ(MemoryLogicalPath("/home/a/.codex/memories/app/n.md", "codex"), "memories/app/n.md");
  // The marker depends on the source. "projects" means nothing for codex, so the bare file name is
  // left.
  EXPECT_EQ(MemoryLogicalPath("/home/a/.codex/projects/n.md", "codex"), "n.md");
  EXPECT_EQ(MemoryLogicalPath("/elsewhere/n.md", "claude_code"), "n.md");
}

TEST(PortableAbsolutePath, Cases) {
  // Trimmed first, then cleaned: the doubled slash and "." go, "x/.." cancels out, and
  // "/srv/app/y" remains.
  EXPECT_EQ(PortableAbsolutePath(" /srv//app/./x/../y "), "/srv/app/y");
  EXPECT_EQ(PortableAbsolutePath("C:\\work\\app"), "C:\\work\\app");
  EXPECT_EQ(PortableAbsolutePath("d:/work/../app"), "d:/app");
  EXPECT_EQ(PortableAbsolutePath("relative/path"), "");
  // A drive needs three characters: a letter, a colon and a slash. "C:" is too short, and "1:/x"
  // below is long enough but does not begin with a letter.
  EXPECT_EQ(PortableAbsolutePath("C:"), "");
  EXPECT_EQ(PortableAbsolutePath("1:/x"), "");
}

TEST(ParseFile, ClaudeMemoryWithFrontMatterAndProjectLookup) {
  TempDir dir;
  std::string project = dir.path() + "/home1/.claude/projects/-home-dev-shop";
  std::string path = dir.Write("home1/.claude/projects/-home-dev-shop/memory/notes.md",
                               ReadFileOrEmpty(kTestdata + "/front-matter.md"));
  // Transcripts are tried in name order; a relative cwd is passed over.
  dir.Write("home1/.claude/projects/-home-dev-shop/a.jsonl",
            "not json\n{\"cwd\":\"shop\"}\n{\"cwd\":42}\n");
  // Reached because the lines of a.jsonl give nothing: one is not JSON, one has a relative cwd and
  // one a number. The "\r\n" ending must not spoil the first line here, and the trailing slash of
  // the path is cleaned away.
  dir.Write("home1/.claude/projects/-home-dev-shop/b.jsonl",
            "{\"type\":\"summary\"}\r\n{\"cwd\":\"/home/dev/shop/\",\"type\":\"user\"}\n");

  ParseOptions options;
  options.AccountHint = "acct";
  options.MachineID = "m1";
  // A memory's numbering does not continue from a base: despite the 5, Seq is 0 and MessageCount 1
  // below.
  options.SeqBase = 5;
  options.RepoRemote = "r";
  options.Branch = "b";
  auto got = ParseFile(path, "claude_code", options);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const ParsedSession& p = *got;
  // Written out in full, so that a change in how ids are derived fails here instead of silently
  // giving known memories new ids.
  const std::string id = "claude_code:memory:ecc5698efd1f62a377f6ab81be37f173";
  const std::string logical = "projects/-home-dev-shop/memory/notes.md";
  EXPECT_EQ(p.RawPath, path);
  EXPECT_EQ(p.ParserVersion, "agent_memory-v1");
  // The offset is the size of the whole file, not of the trimmed text.
  EXPECT_EQ(p.ParseOffset, static_cast<int64_t>(ReadFileOrEmpty(path).size()));
  EXPECT_TRUE(p.Events.empty());

  const schema::Session& s = p.Session;
  EXPECT_EQ(s.ID, id);
  EXPECT_EQ(s.SourceType, "claude_code");
  EXPECT_EQ(s.SourceSessionID, "memory:ecc5698efd1f62a377f6ab81be37f173");
  EXPECT_EQ(s.AccountHint, "acct");
  EXPECT_EQ(s.MachineID, "m1");
  EXPECT_EQ(s.ProjectPath, "/home/dev/shop");
  EXPECT_EQ(s.RepoRemote, "r");
  EXPECT_EQ(s.Branch, "b");
  EXPECT_EQ(s.Title, "Shop build notes");
  EXPECT_EQ(s.Status, "active");
  // The exact time is not known to the test, so it checks that the time is set, the same for start
  // and update, and at UTC offset 0.
  EXPECT_FALSE(s.StartedAt.IsZero());
  EXPECT_EQ(s.StartedAt, s.UpdatedAt);
  EXPECT_EQ(s.StartedAt.Offset(), 0);
  EXPECT_EQ(s.MessageCount, 1);
  EXPECT_EQ(s.EventCount, 0);
  // Compared as a whole map, so an extra key fails as well as a missing one.
  EXPECT_EQ(s.Metadata, (schema::StringMap{{"kind", "native_memory"},
                                           {"parser_version", "agent_memory-v1"},
                                           {"memory_source", "claude_code"},
                                           {"memory_path", logical},
                                           {"source_path", path}}));

  ASSERT_EQ(p.Messages.size(), 1u);
  const schema::Message& m = p.Messages[0];
  EXPECT_EQ(m.ID, id + ":message:0000");
  EXPECT_EQ(m.SessionID, id);
  EXPECT_EQ(m.Seq, 0);
  EXPECT_EQ(m.Role, "system");
  EXPECT_TRUE(m.Text.starts_with("---\ndescription:"));
  // Trailing white space is trimmed, so no newline may follow the last sentence.
  EXPECT_TRUE(m.Text.ends_with("fake payment server."));
  EXPECT_EQ(m.CreatedAt, s.StartedAt);
  EXPECT_EQ(m.Metadata, (schema::StringMap{{"kind", "native_memory"},
                                           {"memory_source", "claude_code"},
                                           {"memory_path", logical},
                                           {"source_message_id", "memory"}}));

  // The same memory under another home directory keeps its identity.
  std::string moved = dir.Write("elsewhere/u2/.claude/projects/-home-dev-shop/memory/notes.md",
                                ReadFileOrEmpty(path));
  auto again = ParseFile(moved, "claude_code", {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Session.ID, id);
  EXPECT_EQ(again->Session.ProjectPath, "");  // no transcripts beside the moved copy

  // A project path from the options is trimmed and wins over the transcripts, which would give
  // "/home/dev/shop".
  options.ProjectPath = "  /given  ";
  auto given = ParseFile(path, "claude_code", options);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->Session.ProjectPath, "/given");
}

TEST(ParseFile, ClaudeProjectLookupStopsAfter128Lines) {
  TempDir dir;
  std::string path = dir.Write("p/projects/x/memory/m.md", "# M\n");
  std::string lines;
  // These lines use up the whole budget of 128, so the cwd on the next line is not reached.
  for (int i = 0; i < 128; ++i) lines += "{\"type\":\"progress\"}\n";
  dir.Write("p/projects/x/late.jsonl", lines + "{\"cwd\":\"/too/late\"}\n");
  // The first line is over 2 MiB, twice the limit of 1 MiB. The search gives up on such a file
  // instead of skipping the line, so the cwd after it goes unseen.
  dir.Write("p/projects/x/long.jsonl",
            "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}\n{\"cwd\":\"/after/long/line\"}\n");
  auto got = ParseFile(path, "claude_code", {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Finding no project is not an error; the memory still parses and keeps its title.
  EXPECT_EQ(got->Session.ProjectPath, "");
  EXPECT_EQ(got->Session.Title, "M");
}

TEST(ParseFile, CodexMemoryProjectFromText) {
  TempDir dir;
  // The captured value runs from the quote up to the ";". Without its quotes it is
  // "/work/app/../app2/", which cleans to "/work/app2".
  const std::string text = "# App notes\nWorked in (cwd = \"/work/app/../app2/\"; branch main)\n";
  std::string nested = dir.Write("h/.codex/memories/app/notes.md", text);
  auto got = ParseFile(nested, "codex", {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Session.ID, "codex:memory:f84d4b1a1dfb6504a72d6a7a61315ed1");
  EXPECT_EQ(got->Session.Metadata.at("memory_path"), "memories/app/notes.md");
  EXPECT_EQ(got->Session.ProjectPath, "/work/app2");
  EXPECT_EQ(got->Session.Title, "App notes");

  // The same text directly under the memories folder: without a subfolder its cwd is not looked
  // for.
  std::string top = dir.Write("h/.codex/memories/notes.md", text);
  auto top_level = ParseFile(top, "codex", {});
  ASSERT_TRUE(top_level.has_value());
  EXPECT_EQ(top_level->Session.ProjectPath, "");

  // The backticks are stripped, but "src/app" is relative and so is rejected.
  std::string relative = dir.Write("h/.codex/memories/rel/notes.md", "cwd: `src/app`\n");
  auto rel = ParseFile(relative, "codex", {});
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->Session.ProjectPath, "");
}

TEST(ParseFile, FilesOutsideTheMarkersShareTheirName) {
  TempDir dir;
  auto a =
      ParseFile(dir.Write("one/notes.md", ReadFileOrEmpty(kTestdata + "/plain.md")), "codex", {});
  // Another folder and another text, yet the logical path is "notes.md" both times, so the ids
  // must be equal.
  auto b = ParseFile(dir.Write("two/notes.md", "other text"), "codex", {});
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->Session.ID, "codex:memory:85b580defe867b33a3c69e7ef1e1d619");
  EXPECT_EQ(a->Session.ID, b->Session.ID);
  // The fallback title comes from the name the file was written under, not from the fixture's name
  // "plain".
  EXPECT_EQ(a->Session.Title, "notes");
}

TEST(ParseFile, TitlesFromFixtures) {
  auto heading = ParseFile(kTestdata + "/heading.md", "claude_code", {});
  ASSERT_TRUE(heading.has_value()) << heading.error().message();
  EXPECT_EQ(heading->Session.Title, "Deploy checklist");
  // Text before the heading does not stop the title search, and it stays in the message.
  EXPECT_TRUE(heading->Messages[0].Text.starts_with("Some preface"));
  auto plain = ParseFile(kTestdata + "/plain.md", "claude_code", {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Session.Title, "plain");
}

TEST(ParseFile, Errors) {
  auto blank = ParseFile(kTestdata + "/blank.md", "codex", {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "parse native memory blank.md: empty file");
  // Blank content counts as malformed; the unsupported source and the failed read below are plain
  // errors.
  EXPECT_TRUE(IsMalformed(blank.error()));

  auto unsupported = ParseFile(kTestdata + "/plain.md", "cursor", {});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "native memory does not support source \"cursor\"");
  EXPECT_FALSE(IsMalformed(unsupported.error()));
  // Source words are matched with their case, so "Codex" is refused although "codex" is supported.
  EXPECT_FALSE(ParseFile(kTestdata + "/plain.md", "Codex", {}).has_value());

  std::string missing = kTestdata + "/missing.md";
  auto gone = ParseFile(missing, "codex", {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(),
            "read native memory: open " + missing + ": no such file or directory");
  EXPECT_FALSE(IsMalformed(gone.error()));
}

// A memory file cut anywhere (an editor still saving it) parses to its
// trimmed prefix, or is the empty-file error when only white space is left.
TEST(ParseFile, TruncatedAtEveryOffset) {
  std::string content = ReadFileOrEmpty(kTestdata + "/front-matter.md");
  ASSERT_FALSE(content.empty());
  TempDir dir;
  // The bound is inclusive, so the run covers both the empty file and the complete one.
  for (size_t cut = 0; cut <= content.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string prefix = content.substr(0, cut);
    std::string path = dir.Write("memories/x/cut.md", prefix);
    auto got = ParseFile(path, "codex", {});
    std::string_view trimmed = base::TrimSpace(prefix);
    if (trimmed.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(IsMalformed(got.error()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->Messages.size(), 1u);
    EXPECT_EQ(got->Messages[0].Text, trimmed);
    // The offset counts the bytes before trimming, so it equals the cut even when the prefix ends
    // in white space.
    EXPECT_EQ(got->ParseOffset, static_cast<int64_t>(cut));
    // Even a cut inside the front matter or a heading leaves a title, since the file stem "cut" is
    // the last resort.
    EXPECT_FALSE(got->Session.Title.empty());
  }
}

}  // namespace
}  // namespace strovia::parsers::agentmemory
