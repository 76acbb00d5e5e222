/*
 * Runs ParseFile over two kinds of input, fixture exports and small files written into a temporary
 * directory, and compares the resulting session, messages, events and errors with literal
 * expectations. ExpectMessages holds the checks shared by parses that number their messages from
 * zero. The export.json and session.jsonl fixtures serve twice, once for exact values and once cut
 * at every byte, so an edit to either must satisfy both tests.
 */
#include "core/parsers/cursor/cursor.h"
#include "core/parsers/parsers_testing.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strovia::parsers::cursor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Fixture(const std::string& name) {
  return std::string(STROVIA_TESTDATA_DIR) + "/" + name;
}

using parsers::testing::TempDir;

base::Time At(std::string_view t) { return ParseTimestamp(t); }

struct WantMessage {
  std::string id, role, text;
};
// Compares by position, so order matters as much as content. Seq is checked against the index,
// which fits only a parse with SeqBase 0, and every message must have empty Metadata. The size
// assertion returns from this helper before a short list could be indexed past its end, but the
// calling test goes on.
void ExpectMessages(const ParsedSession& p, const std::vector<WantMessage>& want) {
  ASSERT_EQ(p.Messages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.Messages[i].ID, want[i].id);
    EXPECT_EQ(p.Messages[i].Role, want[i].role);
    EXPECT_EQ(p.Messages[i].Text, want[i].text);
    EXPECT_EQ(p.Messages[i].Seq, static_cast<int64_t>(i));
    EXPECT_EQ(p.Messages[i].SessionID, p.Session.ID);
    EXPECT_TRUE(p.Messages[i].Metadata.empty());
  }
}

TEST(CursorParse, ExportObject) {
  ParseOptions o;
  o.AccountHint = "me";
  o.MachineID = "m1";
  o.ProjectPath = "/fallback";
  o.RepoRemote = "fallback-remote";
  auto p = ParseFile(Fixture("export.json"), o);
  ASSERT_TRUE(p) << p.error().message();
  const schema::Session& s = p->Session;
  EXPECT_EQ(s.SourceSessionID, "Conv 42");
  // The session ID is the source ID lower-cased with the space turned into an underscore, behind
  // the "cursor:" prefix: "Conv 42" gives "cursor:conv_42". The source ID itself stays as written.
  EXPECT_EQ(s.ID, "cursor:conv_42");
  EXPECT_EQ(s.SourceType, "cursor");
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.Title, "Fix the flaky test");
  // The export's own project path wins over the "/fallback" option, while the repo remote, which
  // the export does not supply, comes from the options.
  EXPECT_EQ(s.ProjectPath, "/home/dev/api");
  EXPECT_EQ(s.RepoRemote, "fallback-remote");
  EXPECT_EQ(s.Branch, "fix/clock");  // from a record, the top naming none
  EXPECT_EQ(s.AccountHint, "me");
  EXPECT_EQ(s.MachineID, "m1");
  EXPECT_EQ(s.StartedAt, At("2026-02-01T08:00:05Z"));
  // The instant 08:00:05Z was written with an offset of one hour, as 09:00:05 local time. The
  // equality above compares instants and would pass for any offset, so the offset needs its own
  // check.
  EXPECT_EQ(s.StartedAt.Offset(), 3600);  // kept as written
  EXPECT_EQ(s.UpdatedAt, At("2026-02-01T09:00:00Z"));
  EXPECT_EQ(s.Metadata, (schema::StringMap{{"format", "cursor_export_beta"},
                                           {"parser_version", "cursor-v2"},
                                           {"source_path", Fixture("export.json")}}));
  // "messages" is no list, so "conversation" supplies the records; the
  // marker record has no role, text or command and is passed over.
  ExpectMessages(*p, {{"m-1", "user", "Why does test_login fail?"},
                      {"cursor:conv_42:message:0001", "assistant", "Let me run it.\nrunning"},
                      {"cursor:conv_42:message:0002", "tool", "pytest -k login"},
                      {"cursor:conv_42:message:0003", "assistant", "It depends on the clock."}});
  // Events have their own numbering: the single event is 0000 although the message it points to is
  // 0002. Generated message IDs follow the position in the list, so the message after "m-1" is
  // 0001, not 0000.
  ASSERT_EQ(p->Events.size(), 1u);
  const schema::Event& e = p->Events[0];
  EXPECT_EQ(e.ID, "cursor:conv_42:event:0000");
  EXPECT_EQ(e.MessageID, "cursor:conv_42:message:0002");
  EXPECT_EQ(e.Type, "shell_command");
  EXPECT_EQ(e.Command, "pytest -k login");
  EXPECT_EQ(e.Text, "");
  EXPECT_EQ(e.Risk, "low");
  EXPECT_EQ(e.At, At("2026-02-01T08:00:09Z"));
  EXPECT_EQ(s.MessageCount, 4);
  EXPECT_EQ(s.EventCount, 1);
  EXPECT_EQ(p->ParserVersion, "cursor-v2");
  // The offset is the size of the whole file in bytes, because an import always consumes all of
  // it.
  EXPECT_EQ(p->ParseOffset, static_cast<int64_t>(fs::file_size(Fixture("export.json"))));
  EXPECT_FALSE(p->PartialTail);
}

TEST(CursorParse, BareListUnwrapsRecords) {
  ParseOptions o;
  // Non-zero bases shift the numbering: messages start at 10 and events at 3, so the second
  // message is 0011 and the only event is 0003.
  o.SeqBase = 10;
  o.EventBase = 3;
  auto p = ParseFile(Fixture("list.json"), o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Session.ID, "cursor:s-list");
  EXPECT_EQ(p->Session.Title, "");
  ASSERT_EQ(p->Messages.size(), 2u);
  EXPECT_EQ(p->Messages[0].Role, "user");  // "human"
  EXPECT_EQ(p->Messages[0].Text, "hello");
  EXPECT_EQ(p->Messages[0].Seq, 10);
  EXPECT_EQ(p->Messages[0].CreatedAt, At("2026-02-02T10:00:00Z"));  // the outer time
  EXPECT_EQ(p->Messages[1].Text, "hi there");
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0].ID, "cursor:s-list:event:0003");
  EXPECT_EQ(p->Events[0].Command, "ls");
  EXPECT_EQ(p->Events[0].MessageID, "cursor:s-list:message:0011");
  // The counts include what came before the bases: 10 + 2 messages and 3 + 1 events.
  EXPECT_EQ(p->Session.MessageCount, 12);
  EXPECT_EQ(p->Session.EventCount, 4);
}

TEST(CursorParse, JSONLines) {
  auto p = ParseFile(Fixture("session.jsonl"), ParseOptions{});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Session.ID, "cursor:c-7");
  EXPECT_EQ(p->Session.RepoRemote, "git@example.com:dev/api.git");
  ExpectMessages(*p, {{"cursor:c-7:message:0000", "user", "first"},
                      {"cursor:c-7:message:0001", "assistant", "second"},
                      // Only a command: its text, with no role to tell.
                      {"cursor:c-7:message:0002", "unknown", "make build"}});
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0].MessageID, "cursor:c-7:message:0002");
}

TEST(CursorParse, NamedAfterTheFileWithoutIds) {
  TempDir dir;
  // Only the last extension is dropped, so "My Export.v2.json" yields "My Export.v2". The inner
  // dot survives in the session ID, while the space becomes an underscore and the capitals are
  // lowered.
  auto p = ParseFile(dir.Write("My Export.v2.json", R"({"items":[{"role":"user","content":"x"}]})"),
                     ParseOptions{});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Session.SourceSessionID, "My Export.v2");
  EXPECT_EQ(p->Session.ID, "cursor:my_export.v2");
}

TEST(CursorParse, Failures) {
  struct Case {
    std::string name, file, content;
    bool malformed;
    std::string message_prefix;
  };
  std::vector<Case> cases = {
      {"white space only", "a.json", " \n\t ", true, "parse cursor a.json: no records"},
      {"empty list", "a.json", "[]", true, "parse cursor a.json: no records"},
      {"a list element that is no object", "a.json", R"([{"role":"user"}, 5])", false,
       "cursor record 1 is not an object"},
      {"no list in the object", "a.json", R"({"messages":{"a":1},"title":"x"})", true,
       "parse cursor a.json: missing messages array"},
      {"broken JSON", "a.json", R"({"messages":[)", true, "parse cursor a.json: "},
      {"a .jsonl file holding one JSON list", "a.JSONL", "[\n{\"role\":\"user\"}\n]\n", true,
       "parse cursor a.JSONL line 1: "},
      {"a bad line", "a.jsonl", "{\"role\":\"user\",\"content\":\"x\"}\n\n[1]\n", true,
       "parse cursor a.jsonl line 3: "},
      {"text that is no export", "a.json", "\"just text\"", true, "parse cursor a.json line 1: "},
      {"a line over 10 MiB", "a.jsonl", "{\"a\":\"" + std::string(10 << 20, 'y') + "\"}\n", false,
       "read cursor file: "},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseFile(dir.Write(c.file, c.content), ParseOptions{});
    // A case that unexpectedly parses ends the whole test here, since the checks below read
    // p.error().
    ASSERT_FALSE(p);
    EXPECT_EQ(IsMalformed(p.error()), c.malformed);
    EXPECT_THAT(p.error().message(), StartsWith(c.message_prefix));
  }

  // A file that cannot be opened must not count as malformed, so that the next pass tries it
  // again.
  auto missing = ParseFile("/nonexistent/dir/x.json", ParseOptions{});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsMalformed(missing.error()));
  EXPECT_THAT(missing.error().message(),
              StartsWith("open cursor file: open /nonexistent/dir/x.json"));
}

// Cut at every offset: nothing crashes, a cut at a line end reads the lines
// before it, and no cut yields more than the whole file.
TEST(CursorParse, TruncatedAtEveryOffset) {
  for (std::string name : {"session.jsonl", "export.json"}) {
    SCOPED_TRACE(name);
    // Binary mode keeps the bytes as they are on disk, so that each cut is a true byte offset.
    std::ifstream in(Fixture(name), std::ios::binary);
    std::string full((std::istreambuf_iterator<char>(in)), {});
    auto whole = ParseFile(Fixture(name), ParseOptions{});
    ASSERT_TRUE(whole);
    TempDir dir;
    size_t last = 0;
    for (size_t cut = 0; cut <= full.size(); ++cut) {
      SCOPED_TRACE(cut);
      // The cut file keeps the fixture's name because the extension selects the format and the
      // name appears in the expected error.
      auto p = ParseFile(dir.Write(name, full.substr(0, cut)), ParseOptions{});
      // Offset zero and the full length count as line ends too: neither leaves a line half
      // written.
      bool at_line_end = cut == 0 || full[cut - 1] == '\n' || cut == full.size();
      if (!p) {
        // A cut may make the file unreadable as an export, but it must never look like a failure
        // to open or read it.
        EXPECT_TRUE(IsMalformed(p.error())) << p.error().message();
        // With whole lines only, the one acceptable failure is that no line so far gave a record,
        // as with the empty file at cut 0.
        if (name == "session.jsonl" && at_line_end) {
          EXPECT_EQ(p.error().message(), "parse cursor session.jsonl: no records");
        }
        continue;
      }
      EXPECT_LE(p->Messages.size(), whole->Messages.size());
      EXPECT_LE(p->Events.size(), whole->Events.size());
      if (name == "session.jsonl" && at_line_end) {
        // Each further complete line may add messages but must not lose earlier ones, so the count
        // never falls from one line end to the next.
        EXPECT_GE(p->Messages.size(), last);
        last = p->Messages.size();
      }
    }
  }
}

}  // namespace
}  // namespace strovia::parsers::cursor
