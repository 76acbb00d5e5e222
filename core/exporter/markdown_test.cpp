/*
 * Checks the Markdown export at three levels: the full text of a rendered page, the rules for file
 * names and command-like messages, and the files a whole export leaves on disk. The page tests
 * fill ExportData by hand through AddSession and call the renderer directly, so no store or
 * redaction takes part. The fixture tests import sessions into a store and go through Export,
 * which brings in redaction and the manifest. The failure test calls writeMarkdownBundle itself
 * with paths blocked beforehand. Expected pages are compared as whole strings, so blank lines and
 * spacing count as part of the format.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporter_testing.h"
#include "core/exporter/internal.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::exporter {
namespace {

using testing::kAWSKey;
using testing::MakeMessage;
using testing::MakeSession;
using testing::OpenStore;
using testing::ReadOrEmpty;
using testing::TempDir;

// Adds one session with its messages, events and findings to the data and
// its per-session views, as the collection does.
void AddSession(ExportData& d, schema::Session s, std::vector<schema::Message> messages,
                std::vector<schema::Event> events = {},
                std::vector<sqlite::RedactionReview> findings = {}) {
  // Taken before the messages are appended, so the current size is the start of the half-open
  // range. A session without messages still gets an entry, with begin equal to end.
  d.MessagesBySession[s.ID] = {d.Messages.size(), d.Messages.size() + messages.size()};
  for (auto& m : messages) d.Messages.push_back(std::move(m));
  for (auto& e : events) {
    // The position is read before the push, so it names the element about to be added. A session
    // without events gets no map entry at all, which exercises the lookup of a missing session.
    d.EventsBySession[s.ID].push_back(d.Events.size());
    d.Events.push_back(std::move(e));
  }
  for (auto& f : findings) {
    d.FindingsBySession[s.ID].push_back(d.RedactionFindings.size());
    d.RedactionFindings.push_back(std::move(f));
  }
  // Moved last, because the maps above are keyed by s.ID.
  d.Sessions.push_back(std::move(s));
}

// Builds an event of session "s1" without a command; tests set the other fields they need, and a
// test with another session must replace SessionID.
schema::Event MakeEvent(const std::string& id, base::Time at, const std::string& type,
                        const std::string& risk) {
  return schema::testing::MakeEvent("s1", id,
                                    {.Type = type, .Command = "", .Risk = risk, .At = at});
}

// One page that meets the layout rules together: zero times, backticks in commands, a low-risk
// event, a fence that must grow, blank text and a sequence number wider than its padding.
TEST(MarkdownPageTest, RendersEverySectionInItsLayout) {
  schema::Session s = MakeSession("s1");
  s.Title = "[WIP] fix";
  s.ProjectPath = "/repo";
  // A zero time in the header is printed in full as year 1, whereas zero times in the sections
  // below come out empty.
  s.UpdatedAt = base::Time();

  schema::Event risky = MakeEvent("e1", base::Time(), "shell_command", "high");
  risky.MessageID = "m1";
  // The backticks must turn into apostrophes in the risk line, where they would end the code span,
  // and stay unchanged in the command block.
  risky.Command = "echo `id`";
  risky.Text = "ran it";
  // Low risk keeps this event out of the risk annotations, but it must still appear under Events.
  schema::Event low = MakeEvent("e2", base::Time::Unix(1767348060), "file_write", "low");
  low.FilePath = "src/`a`.go";
  // The second argument is nanoseconds: 250000000 prints as .25, without trailing zeros.
  schema::Event critical =
      MakeEvent("e3", base::Time::Unix(1767348120, 250000000), "shell_command", "critical");
  critical.Command = "rm -rf /tmp/x";
  critical.FilePath = "/tmp/x";

  sqlite::RedactionReview finding;
  finding.ID = "f1";
  finding.SessionID = "s1";
  finding.RuleID = "aws_access_key";
  finding.Severity = "high";
  finding.Status = "detected";
  finding.Span = {3, 23};
  finding.CreatedAt = base::Time::Unix(1767348000);

  // Covers two rules at once: the number has five digits, so padding to four must not cut it, and
  // the text is only spaces, so the placeholder appears.
  schema::Message blank = MakeMessage("s1", 12345, "   ");
  blank.CreatedAt = base::Time();
  // The three backticks in the text force a fence of four, and the tool role alone makes it a code
  // block.
  schema::Message tool = MakeMessage("s1", 8, "out ``` here", {.Role = "tool"});
  tool.CreatedAt = base::Time();

  ExportData d;
  // The first text checks trimming and live Markdown. The third comes from the assistant and
  // becomes code only because it holds a dollar sign followed by a space.
  AddSession(d, s,
             {MakeMessage("s1", 7, "  Please *fix* it\n"), tool,
              MakeMessage("s1", 9, "PROMPT$ ls", {.Role = "assistant"}), blank},
             {risky, low, critical}, {finding});

  auto page = renderSessionMarkdown("sessions/s1.md", d.Sessions[0], d);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(*page,
            "# [WIP] fix\n"
            "\n"
            "- Session ID: `s1`\n"
            "- Source: `codex`\n"
            "- Project path: `/repo`\n"
            "- Started at: `2026-01-02T10:00:00.5Z`\n"
            "- Updated at: `0001-01-01T00:00:00Z`\n"
            "- Export path: `sessions/s1.md`\n"
            "\n"
            "## Risk Annotations\n"
            "\n"
            "- `` `shell_command` risk `high` command `echo 'id'`\n"
            "- `2026-01-02T10:02:00.25Z` `shell_command` risk `critical` command `rm -rf /tmp/x` "
            "file `/tmp/x`\n"
            "\n"
            "## Redaction Findings\n"
            "\n"
            "- `2026-01-02T10:00:00Z` rule `aws_access_key` severity `high` status `detected` "
            "span `3..23`\n"
            "\n"
            "## Events\n"
            "\n"
            "###  shell_command\n"
            "\n"
            "- Event ID: `e1`\n"
            "- Message ID: `m1`\n"
            "- Risk: `high`\n"
            "\n"
            "Command:\n"
            "\n"
            "```sh\n"
            "echo `id`\n"
            "```\n"
            "\n"
            "Text:\n"
            "\n"
            "ran it\n"
            "\n"
            "### 2026-01-02T10:01:00Z file_write\n"
            "\n"
            "- Event ID: `e2`\n"
            "- Message ID: ``\n"
            "- Risk: `low`\n"
            "- File path: `src/`a`.go`\n"
            "\n"
            "### 2026-01-02T10:02:00.25Z shell_command\n"
            "\n"
            "- Event ID: `e3`\n"
            "- Message ID: ``\n"
            "- Risk: `critical`\n"
            "- File path: `/tmp/x`\n"
            "\n"
            "Command:\n"
            "\n"
            "```sh\n"
            "rm -rf /tmp/x\n"
            "```\n"
            "\n"
            "## Messages\n"
            "\n"
            "### 0007 assistant\n"
            "\n"
            "- Message ID: `s1:m7`\n"
            "- Created at: `2026-01-02T10:00:07Z`\n"
            "\n"
            "Please *fix* it\n"
            "\n"
            "### 0008 tool\n"
            "\n"
            "- Message ID: `s1:m8`\n"
            "- Created at: ``\n"
            "\n"
            "````\n"
            "out ``` here\n"
            "````\n"
            "\n"
            "### 0009 assistant\n"
            "\n"
            "- Message ID: `s1:m9`\n"
            "- Created at: `2026-01-02T10:00:09Z`\n"
            "\n"
            "```\n"
            "PROMPT$ ls\n"
            "```\n"
            "\n"
            "### 12345 assistant\n"
            "\n"
            "- Message ID: `s1:m12345`\n"
            "- Created at: ``\n"
            "\n"
            "_No text._\n"
            "\n");
}

// A title of only whitespace falls back to the session id in the heading, and each section states
// that it is empty instead of disappearing.
TEST(MarkdownPageTest, ASessionWithNothingSaysSoInEachSection) {
  schema::Session s = MakeSession("s1");
  s.Title = " \t";
  ExportData d;
  AddSession(d, s, {});
  auto page = renderSessionMarkdown("sessions/s1.md", d.Sessions[0], d);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // The page ends with a single newline after "No messages.", since that branch returns without
  // adding a blank line.
  EXPECT_EQ(*page,
            "# s1\n"
            "\n"
            "- Session ID: `s1`\n"
            "- Source: `codex`\n"
            "- Project path: ``\n"
            "- Started at: `2026-01-02T10:00:00.5Z`\n"
            "- Updated at: `2026-01-02T10:16:40Z`\n"
            "- Export path: `sessions/s1.md`\n"
            "\n"
            "## Risk Annotations\n"
            "\n"
            "No risky events.\n"
            "\n"
            "## Redaction Findings\n"
            "\n"
            "No redaction findings.\n"
            "\n"
            "## Events\n"
            "\n"
            "No events.\n"
            "\n"
            "## Messages\n"
            "\n"
            "No messages.\n");
}

TEST(MarkdownPageTest, ATimeThatCannotBeWrittenFailsThePage) {
  schema::Session s = MakeSession("s1");
  s.StartedAt = base::Time::Unix(400000000000);  // past the year 9999
  ExportData d;
  AddSession(d, s, {});
  // The bad time does not stop rendering where it occurs; the page remembers the error and the
  // call as a whole returns it.
  EXPECT_FALSE(renderSessionMarkdown("sessions/s1.md", d.Sessions[0], d).has_value());
}

// The near misses mark the edges of the rule: "Tool" fails because roles are compared exactly,
// "$5" and a dollar sign before a tab fail because a space must follow. "[TOOL_USE: read]" passes
// because the text is lowercased first.
TEST(MarkdownRulesTest, CommandLikeMessages) {
  struct Case {
    std::string role, text;
    bool want;
  } cases[] = {
      {"tool", "plain", true},
      {"Tool", "plain", false},
      {"assistant", "[TOOL_USE: read]", true},
      {"user", "~/src $ make", true},
      {"user", "costs $5", false},
      {"user", "$\tls", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.text);
    schema::Message m;
    m.Role = c.role;
    m.Text = c.text;
    EXPECT_EQ(messageIsCommandLike(m), c.want);
  }
}

// Each case lists ids in session order, as the order decides the numbering. In "A", "a", "a-2" the
// second takes a-2.md, so the third finds its own name gone and becomes a-2-2.md.
TEST(MarkdownRulesTest, PageNamesInSessionOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  } cases[] = {
      {"case and spaces fold together",
       {"Alpha-One", "alpha one"},
       {"alpha-one.md", "alpha-one-2.md"}},
      {"no way out of the directory", {"../etc", "a/b:c"}, {"etc.md", "a-b-c.md"}},
      {"nothing left", {"///", "-.-", ""}, {"session.md", "session-2.md", "session-3.md"}},
      {"runs of others become one hyphen", {"  X  y\xff\xfez. "}, {"x-y-z.md"}},
      {"non-ascii letters are replaced", {"Ärger_ok"}, {"rger_ok.md"}},
      {"a numbered name is never given twice", {"A", "a", "a-2"}, {"a.md", "a-2.md", "a-2-2.md"}},
      {"an own name taken by numbering", {"a-2", "A", "a"}, {"a-2.md", "a.md", "a-3.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, or names used by one case would shift the numbers in the next.
    MarkdownPageNames names;
    std::vector<std::string> got;
    for (const auto& id : c.ids) got.push_back(sessionMarkdownFilename(id, names));
    EXPECT_EQ(got, c.want);
  }
}

class MarkdownBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(tmp_ / "strovia.db");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use store_
    // without checking it.
    ASSERT_NE(store_, nullptr);
  }
  // The fixed generation time makes the index the same on every run, so it can be compared as
  // text.
  base::Result<Manifest> Run(const std::string& out) {
    return Export(
        base::Context::Background(), store_.get(),
        {.OutputDir = out, .Format = "markdown", .GeneratedAt = base::Time::Unix(1767348000)});
  }
  // Declared before store_ so that it is destroyed after it: the store goes away while its
  // directory object still exists.
  TempDir tmp_;
  std::unique_ptr<sqlite::Store> store_;
};

// The two ids differ only in case and a space and fold to the same base name, so the second page
// must be numbered. The key is placed in the title, a message and a command to cover each way it
// could reach a page.
TEST_F(MarkdownBundleTest, WritesRedactedPagesAndAnIndexThatLinksThem) {
  sqlite::SessionImport one;
  one.Session = MakeSession("Alpha-One");
  one.Session.Title = "[WIP] deploy " + kAWSKey;
  one.Messages = {MakeMessage("Alpha-One", 0, "token " + kAWSKey),
                  MakeMessage("Alpha-One", 1, "done")};
  schema::Event e = MakeEvent("e1", base::Time::Unix(1767348001), "shell_command", "high");
  // MakeEvent builds events for "s1", so the session must be set to the one being imported.
  e.SessionID = "Alpha-One";
  e.Command = "export K=" + kAWSKey;
  one.Events = {e};
  ASSERT_TRUE(sqlite::ImportSession(*store_, one).has_value());
  sqlite::SessionImport two;
  two.Session = MakeSession("alpha one");
  two.Session.Title = "";
  ASSERT_TRUE(sqlite::ImportSession(*store_, two).has_value());

  const std::string out = tmp_ / "out";
  auto manifest = Run(out);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->Format, "markdown");

  // The brackets of the redaction marker are escaped along with those of the title, which shows
  // that escaping is applied to the redacted title. The session without a title is linked by its
  // id.
  EXPECT_EQ(ReadOrEmpty(out + "/index.md"),
            "# Strovia Export\n"
            "\n"
            "- Schema version: `strovia-export-v1`\n"
            "- Format: `markdown`\n"
            "- Mode: `redacted`\n"
            "- Generated at: `2026-01-02T10:00:00Z`\n"
            "- Sessions: `2`\n"
            "- Messages: `2`\n"
            "- Events: `1`\n"
            "- Chunks: `0`\n"
            "- Redaction findings: `0`\n"
            "\n"
            "## Sessions\n"
            "\n"
            "- [\\[WIP\\] deploy \\[REDACTED:aws_access_key\\]](sessions/alpha-one.md) - source "
            "`codex`, messages `2`, events `1`\n"
            "- [alpha one](sessions/alpha-one-2.md) - source `codex`, messages `0`, events `0`\n");

  const std::string first = ReadOrEmpty(out + "/sessions/alpha-one.md");
  // The heading keeps plain brackets; only link text in the index is escaped.
  EXPECT_TRUE(first.starts_with("# [WIP] deploy [REDACTED:aws_access_key]\n\n")) << first;
  EXPECT_NE(first.find("- Export path: `sessions/alpha-one.md`"), std::string::npos);
  EXPECT_NE(first.find("command `export K=[REDACTED:aws_access_key]`"), std::string::npos);
  EXPECT_NE(first.find("token [REDACTED:aws_access_key]"), std::string::npos);
  EXPECT_TRUE(ReadOrEmpty(out + "/sessions/alpha-one-2.md").starts_with("# alpha one\n"));
  for (const char* file : {"index.md", "sessions/alpha-one.md", "sessions/alpha-one-2.md"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ReadOrEmpty(out + "/" + file).find(kAWSKey), std::string::npos);
    // The mask leaves only the permission bits: read and write for the owner, nothing for others.
    EXPECT_EQ(base::Stat(out + "/" + file)->mode & 0777, 0600u);
  }
  EXPECT_EQ(base::Stat(out + "/sessions")->mode & 0777, 0700u);
  EXPECT_TRUE(ReadOrEmpty(out + "/manifest.json").find("\"format\": \"markdown\"") !=
              std::string::npos);
}

TEST_F(MarkdownBundleTest, AnEmptyArchiveGivesAnEmptyDirectoryAndAnIndexSayingSo) {
  const std::string out = tmp_ / "out";
  auto manifest = Run(out);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  const std::string index = ReadOrEmpty(out + "/index.md");
  EXPECT_TRUE(
      index.ends_with("- Sessions: `0`\n- Messages: `0`\n- Events: `0`\n- Chunks: `0`\n"
                      "- Redaction findings: `0`\n\n## Sessions\n\nNo sessions exported.\n"))
      << index;
  EXPECT_TRUE(base::Stat(out + "/sessions")->IsDir());
  // rmdir succeeds only on an empty directory, so this proves that no page was written.
  EXPECT_EQ(::rmdir((out + "/sessions").c_str()), 0) << "sessions/ is not empty";
}

TEST(MarkdownBundleFailureTest, StopsAtTheFirstFailureWithoutAnIndex) {
  ExportData d;
  AddSession(d, MakeSession("s1"), {});
  AddSession(d, MakeSession("s2"), {});
  // A default manifest is enough, because both runs below fail before the index is rendered.
  const Manifest manifest;

  TempDir blocked;
  // A regular file where the directory should go makes its creation fail, so the error must carry
  // the directory message and not that of a page.
  ASSERT_TRUE(base::WriteFile(blocked / "sessions", "x").has_value());
  auto st = writeMarkdownBundle(blocked.path(), d, manifest);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("create markdown sessions directory: "))
      << st.error().message();

  TempDir tmp;
  // A directory in the place of the second page lets the first be written and makes the second
  // fail.
  ASSERT_TRUE(base::MkdirAll(tmp / "sessions/s2.md").has_value());
  st = writeMarkdownBundle(tmp.path(), d, manifest);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("write " + (tmp / "sessions/s2.md") + ": "))
      << st.error().message();
  // The first page stays, as nothing is rolled back, and the missing index shows that the run
  // stopped before its last step.
  EXPECT_TRUE(*base::Exists(tmp / "sessions/s1.md"));
  EXPECT_FALSE(*base::Exists(tmp / "index.md"));
}

}  // namespace
}  // namespace strovia::exporter
