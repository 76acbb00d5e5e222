/*
 * Runs ParseFile on current-format message files and checks the session, messages and events that
 * come out. Several tests share the stored sample under "sdk/parent", so a change to that data
 * shifts expectations in more than one of them. The others write small envelopes into temporary
 * directories, because file and directory names help decide the session id and which manifest is
 * found. Two internal helpers, eventForToolUse and stableRecordID, are also called directly.
 */
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "core/parsers/cline/cline.h"
#include "core/parsers/cline/internal.h"
#include "core/parsers/cline/test_util.h"

namespace strovia::parsers::cline {
namespace {

using testing::TempDir;
using testing::TestData;

// Links events to a message through MessageID and keeps their order, so callers can compare the
// sequence as well as the set of types.
std::vector<std::string> EventTypes(const ParsedSession& p, const std::string& message_id) {
  std::vector<std::string> types;
  for (const schema::Event& e : p.Events) {
    if (e.MessageID == message_id) types.push_back(e.Type);
  }
  return types;
}

// Sets each option to a recognisable value to show which ones reach the session. "/fallback" must
// not appear, because the manifest's own project path goes first.
TEST(ClineCurrent, LeadSessionWithManifest) {
  ParseOptions opts;
  opts.AccountHint = "acct";
  opts.MachineID = "machine-1";
  opts.ProjectPath = "/fallback";
  opts.RepoRemote = "git@example:repo";
  opts.Branch = "main";
  const std::string path = TestData("sdk/parent/parent.messages.json");
  base::Result<ParsedSession> got = ParseFile(path, opts);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const ParsedSession& p = *got;
  const schema::Session& s = p.Session;

  EXPECT_EQ(p.RawPath, path);
  EXPECT_EQ(p.ParserVersion, "cline-v1");
  EXPECT_FALSE(p.PartialTail);
  EXPECT_EQ(p.SourceSnapshot, nullptr);
  EXPECT_EQ(s.ID, "cline:parent");
  EXPECT_EQ(s.SourceSessionID, "parent");
  EXPECT_EQ(s.SourceType, "cline");
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.AccountHint, "acct");
  EXPECT_EQ(s.MachineID, "machine-1");
  EXPECT_EQ(s.ProjectPath, "/home/dev/project");
  EXPECT_EQ(s.RepoRemote, "git@example:repo");
  EXPECT_EQ(s.Branch, "main");
  EXPECT_EQ(s.Title, "Fix the login bug");
  // The whole map is compared, so an extra key fails the test as well. There is no
  // "parent_session_id" entry, since blank manifest values are left out.
  const schema::StringMap want_meta = {
      {"parser_version", "cline-v1"},
      {"source_path", path},
      {"format", "cline_sdk_messages_v1"},
      {"cline_source", "cli"},
      {"provider", "anthropic"},
      {"model", "claude-sonnet-4"},
      {"agent", "lead"},
      {"task_type", "code"},
      {"agent_id", "agent-7"},
      {"conversation_id", "conv-1"},
  };
  EXPECT_EQ(s.Metadata, want_meta);
  // The manifest's start; the envelope's update time is later than its end.
  EXPECT_EQ(s.StartedAt.UnixMilliseconds(), 1731234500000);
  EXPECT_TRUE(s.UpdatedAt.Equal(base::ParseRFC3339("2024-11-10T10:50:00Z").value()));

  // m5 (unknown role, no content) is dropped; the rest are kept in order.
  ASSERT_EQ(p.Messages.size(), 6u);
  EXPECT_EQ(s.MessageCount, 6);
  EXPECT_EQ(s.EventCount, static_cast<int64_t>(p.Events.size()));
  for (size_t i = 0; i < p.Messages.size(); ++i) {
    EXPECT_EQ(p.Messages[i].Seq, static_cast<int64_t>(i));
    EXPECT_EQ(p.Messages[i].SessionID, "cline:parent");
  }

  const schema::Message& m1 = p.Messages[0];
  // A literal id pins the way ids are derived; an expectation computed with the same helper would
  // change along with it.
  EXPECT_EQ(m1.ID, "cline:parent:message:cd62c87cd1d1d2a0");
  EXPECT_EQ(m1.Role, "user");
  EXPECT_EQ(m1.Text, "Please fix the login bug\nin auth.ts");
  EXPECT_EQ(m1.CreatedAt.UnixMilliseconds(), 1731234567890);
  // Once a message has content these three keys are present, even with empty values.
  const schema::StringMap m1_meta = {
      {"source_message_id", "m1"}, {"source_session_id", ""}, {"source_agent", ""}};
  EXPECT_EQ(m1.Metadata, m1_meta);

  const schema::Message& m2 = p.Messages[1];
  EXPECT_EQ(m2.Role, "assistant");
  EXPECT_EQ(m2.Text,
            "Let me look\nI'll run the tests.\n[tool_call: Bash]\n[tool_call: write_to_file]\n"
            "[tool_call: delete_file]\n[tool_call: tool]");
  // The offset written in the timestamp, one hour in seconds, is kept instead of being turned into
  // UTC.
  EXPECT_EQ(m2.CreatedAt.Offset(), 3600);
  // One event per tool call, in block order; the text and thinking parts add none.
  EXPECT_EQ(EventTypes(p, m2.ID),
            (std::vector<std::string>{"shell_command", "file_write", "file_delete", "tool_call"}));

  const schema::Message& m3 = p.Messages[2];
  EXPECT_EQ(m3.Role, "tool");  // only tool results, although written as user
  // Two results make these three lines: the second one holds a text and an image, joined by a line
  // break.
  EXPECT_EQ(m3.Text, "3 passing\npermission denied\n[image: image/png]");
  EXPECT_EQ(m3.CreatedAt.UnixSeconds(), 1731234600);
  // Two results give three events, because the failed one is followed by an error event.
  EXPECT_EQ(EventTypes(p, m3.ID),
            (std::vector<std::string>{"tool_result", "tool_result", "error"}));

  const schema::Message& m4 = p.Messages[3];
  EXPECT_EQ(m4.Role, "user");
  // Empty text and empty metadata together show the early return for null content. The message is
  // still kept, as its role is known, unlike that of m5.
  EXPECT_EQ(m4.Text, "");
  EXPECT_TRUE(m4.Metadata.empty());
  EXPECT_EQ(m4.CreatedAt.UnixSeconds(), 1731234700);

  const schema::Message& aside = p.Messages[4];
  // The role word was not recognised, but the message has content, so it is named "unknown" and
  // not dropped.
  EXPECT_EQ(aside.Role, "unknown");
  EXPECT_EQ(aside.Text, "aside\n[redacted thinking]\n[file: notes.md]\n[image: image]");
  EXPECT_EQ(aside.CreatedAt.UnixSeconds(), 1731234900);
  // Without an "id" the seed is the message's position in the file.
  EXPECT_EQ(aside.ID, cline::internal::stableRecordID("cline:parent", "message", "5", 5));

  const schema::Message& done = p.Messages[5];
  EXPECT_EQ(done.Text, "done");
  // A message without a time stays undated; it does not borrow one from its neighbours or the
  // session.
  EXPECT_TRUE(done.CreatedAt.IsZero());
}

TEST(ClineCurrent, ToolEvents) {
  base::Result<ParsedSession> got = ParseFile(TestData("sdk/parent/parent.messages.json"), {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<schema::Event>& ev = got->Events;
  // Four tool calls, two tool results and one extra error event make seven.
  ASSERT_EQ(ev.size(), 7u);

  EXPECT_EQ(ev[0].ID, "cline:parent:event:418b2fafe4ab702a");
  EXPECT_EQ(ev[0].Type, "shell_command");
  EXPECT_EQ(ev[0].Command, "npm test");
  EXPECT_EQ(ev[0].Text, "Bash");
  EXPECT_EQ(ev[0].Risk, "");
  EXPECT_EQ(ev[0].MessageID, got->Messages[1].ID);
  EXPECT_EQ(ev[0].At.Offset(), 3600);
  // Block index "2" is the third block of the message: the two before it gave text and no events.
  const schema::StringMap call_meta = {
      {"tool_name", "Bash"}, {"tool_call_id", "tu1"}, {"block_index", "2"}};
  EXPECT_EQ(ev[0].Metadata, call_meta);

  EXPECT_EQ(ev[1].Type, "file_write");
  EXPECT_EQ(ev[1].FilePath, "src/auth.ts");
  EXPECT_EQ(ev[2].Type, "file_delete");
  EXPECT_EQ(ev[2].FilePath, "old.ts");
  EXPECT_EQ(ev[3].Type, "tool_call");
  EXPECT_EQ(ev[3].Text, "tool");
  EXPECT_EQ(ev[3].FilePath, "");

  EXPECT_EQ(ev[4].Type, "tool_result");
  EXPECT_EQ(ev[4].Text, "3 passing");
  // Results carry "is_error" even when it is false, while calls have no such key. The index is "0"
  // again because it restarts with each message.
  const schema::StringMap ok_meta = {
      {"tool_name", "Bash"}, {"tool_call_id", "tu1"}, {"is_error", "false"}, {"block_index", "0"}};
  EXPECT_EQ(ev[4].Metadata, ok_meta);
  // An error result is recorded twice: as its result and as an error.
  EXPECT_EQ(ev[5].Type, "tool_result");
  EXPECT_EQ(ev[6].Type, "error");
  EXPECT_EQ(ev[5].Text, "permission denied\n[image: image/png]");
  EXPECT_EQ(ev[6].Text, ev[5].Text);
  // The error event is a copy of the result with a new type, so text and metadata have to agree.
  EXPECT_EQ(ev[6].Metadata, ev[5].Metadata);
  EXPECT_EQ(ev[6].Metadata.at("is_error"), "true");
  // The pair shares message, text and metadata, so the id has to draw on something more than
  // these.
  EXPECT_NE(ev[5].ID, ev[6].ID);

  std::set<std::string> ids;
  // A set drops duplicates, so equal sizes prove that the seven ids differ from each other.
  for (const schema::Event& e : ev) ids.insert(e.ID);
  EXPECT_EQ(ids.size(), ev.size());
}

// Passes a default JSON value as input, so the name alone decides the type.
TEST(ClineCurrent, ToolNameClassification) {
  // Matching looks for words inside the name. "run_terminal_cmd" is caught by "terminal", as "cmd"
  // is not among the words searched for; "read_file" and "search" contain none of them and stay
  // plain tool calls.
  const std::pair<const char*, const char*> cases[] = {
      {"Bash", "shell_command"},
      {"execute_command", "shell_command"},  // the shell test comes first
      {"run_terminal_cmd", "shell_command"},
      {"delete_file", "file_delete"},
      {"remove_file", "file_delete"},
      {"str_replace_editor", "file_write"},
      {"write_to_file", "file_write"},
      {"Edit", "file_write"},
      {"create_file", "file_write"},
      {"read_file", "tool_call"},
      {"search", "tool_call"},
  };
  for (auto [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cline::internal::eventForToolUse(name, json::Value()).Type, want);
  }
}

// Covers the stored child file first, then a table of small envelopes, one for each condition that
// adds the stem to the session id or holds it back.
TEST(ClineCurrent, SubAgentBecomesItsOwnSession) {
  base::Result<ParsedSession> got = ParseFile(TestData("sdk/parent/child.messages.json"), {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Session.SourceSessionID, "parent/child");
  EXPECT_EQ(got->Session.ID, "cline:parent/child");
  EXPECT_EQ(got->Session.Metadata.at("agent"), "worker");
  // The parent's manifest lies beside it and is the second candidate.
  EXPECT_EQ(got->Session.Metadata.at("model"), "claude-sonnet-4");
  EXPECT_EQ(got->Messages.size(), 2u);

  // "file" matters as much as "envelope", since its stem and directory name both take part in the
  // choice; "want" is the expected SourceSessionID.
  struct Case {
    const char* name;
    const char* file;
    const char* envelope;
    const char* want;
  };
  // "LEAD" shows that case is ignored. For " parent ", the trimmed "parent" no longer equals the
  // raw envelope id, so no stem is added. In the last case the stem itself is the id; it differs
  // from the empty envelope id and is not appended a second time.
  const Case cases[] = {
      {"lead keeps the session", "parent/child.messages.json",
       R"({"version":1,"agent":"LEAD","sessionId":"parent","messages":[]})", "parent"},
      {"own directory", "parent/parent.messages.json",
       R"({"version":1,"agent":"worker","sessionId":"parent","messages":[]})", "parent"},
      {"message session id differs", "parent/child.messages.json",
       R"({"version":1,"agent":"worker","sessionId":"parent","messages":[{"sessionId":" other "}]})",
       "other"},
      {"no agent is not lead", "parent/child.messages.json",
       R"({"version":1,"sessionId":"parent","messages":[]})", "parent/child"},
      {"untrimmed envelope id", "parent/child.messages.json",
       R"({"version":1,"agent":"worker","sessionId":" parent ","messages":[]})", "parent"},
      {"stem as last resort", "dir/x y.messages.json", R"({"version":1,"messages":[]})", "x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    base::Result<ParsedSession> r = ParseFile(dir.Write(c.file, c.envelope), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Session.SourceSessionID, c.want);
  }
}

// Each block builds its own "task" directory and reads the outcome from the session id.
TEST(ClineCurrent, ManifestLookup) {
  const std::string manifest = R"({"session_id":"from-manifest","prompt":"Manifest prompt"})";
  // The envelope names no session, so the id shows where it came from: "from-manifest" or
  // "dir-manifest" for a manifest, "run" when none was accepted.
  const std::string envelope = R"({"version":1,"messages":[{"role":"user","content":"hi"}]})";

  {
    SCOPED_TRACE("stem candidate first");
    TempDir dir;
    dir.Write("task/run.json", manifest);
    // Both candidates are valid here, so only their order can decide.
    dir.Write("task/task.json", R"({"session_id":"dir-manifest"})");
    base::Result<ParsedSession> r = ParseFile(dir.Write("task/run.messages.json", envelope), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Session.SourceSessionID, "from-manifest");
    EXPECT_EQ(r->Session.Title, "Manifest prompt");
  }
  {
    SCOPED_TRACE("undecodable first candidate falls through to the directory's");
    TempDir dir;
    // The number where a text is expected makes this candidate undecodable, though it is valid
    // JSON.
    dir.Write("task/run.json", R"({"session_id": 5})");
    dir.Write("task/task.json", R"({"session_id":"dir-manifest"})");
    base::Result<ParsedSession> r = ParseFile(dir.Write("task/run.messages.json", envelope), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Session.SourceSessionID, "dir-manifest");
  }
  {
    SCOPED_TRACE("a symbolic link is refused");
    TempDir dir;
    // The link's target is a good manifest, so following it would give "from-manifest" and the
    // test would fail.
    std::string target = dir.Write("elsewhere/secret.json", manifest);
    // Creates the "task" directory, which must exist before the link can be placed in it.
    dir.Write("task/placeholder", "");
    ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/task/run.json").c_str()), 0);
    base::Result<ParsedSession> r = ParseFile(dir.Write("task/run.messages.json", envelope), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Session.SourceSessionID, "run");
    EXPECT_EQ(r->Session.Title, "hi");  // from the first user message instead
  }
  {
    SCOPED_TRACE("a directory is not a manifest");
    TempDir dir;
    // Writing a file below "run.json" turns that name into a directory.
    dir.Write("task/run.json/inner", "");
    base::Result<ParsedSession> r = ParseFile(dir.Write("task/run.messages.json", envelope), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Session.SourceSessionID, "run");
  }
  {
    SCOPED_TRACE("mixed-case suffix keeps the whole name as stem");
    TempDir dir;
    // The format is recognised without regard to case, but the suffix is cut only in lower case,
    // so the manifest's name is the full file name plus ".json".
    dir.Write("task/X.Messages.JSON.json", manifest);
    base::Result<ParsedSession> r = ParseFile(dir.Write("task/X.Messages.JSON", envelope), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Session.SourceSessionID, "from-manifest");
  }
}

TEST(ClineCurrent, TimesAndTitles) {
  // No time anywhere: zero bounds, undated messages.
  TempDir dir;
  // The second message is written as user but becomes a tool message, so it cannot supply the
  // title. In the last one, trimming removes the leading line break, and the first line left is
  // "Second line wins?".
  base::Result<ParsedSession> r = ParseFile(
      dir.Write(
          "t/a.messages.json",
          R"({"version":1,"messages":[{"role":"assistant","content":"x"},)"
          R"({"role":"user","content":[{"type":"tool_result","content":"r"}]},)"
          R"({"role":"user","content":"   "},{"role":"user","content":"\n  Second line wins?\nno"}]})"),
      {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Session.StartedAt.IsZero());
  EXPECT_TRUE(r->Session.UpdatedAt.IsZero());
  // The tool-only turn and the blank user turn give no title; the next user turn does.
  EXPECT_EQ(r->Session.Title, "Second line wins?");

  // A 130-byte prompt with a multi-byte character across byte 120.
  const std::string prompt = std::string(118, 'p') + "\xF0\x9F\x99\x82" + std::string(8, 'q');
  // 118 + 4 + 8 bytes: the four-byte character fills bytes 118 to 121, so a cut at 120 would split
  // it. The title therefore ends before it, at 118 bytes.
  ASSERT_EQ(prompt.size(), 130u);
  base::Result<ParsedSession> titled = ParseFile(
      dir.Write("u/a.messages.json",
                R"({"version":1,"messages":[{"role":"user","content":")" + prompt + R"("}]})"),
      {});
  ASSERT_TRUE(titled.has_value()) << titled.error().message();
  EXPECT_EQ(titled->Session.Title, std::string(118, 'p'));

  // Only an update time: the start stays zero, the message widens both.
  base::Result<ParsedSession> bounded = ParseFile(
      dir.Write(
          "v/a.messages.json",
          R"({"version":1,"updated_at":1700000000,"messages":[{"role":"user","ts":1690000000,"content":"a"}]})"),
      {});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message();
  // The message's time fills the empty start. Being earlier than 1700000000, it leaves the update
  // time as the envelope gave it.
  EXPECT_EQ(bounded->Session.StartedAt.UnixSeconds(), 1690000000);
  EXPECT_EQ(bounded->Session.UpdatedAt.UnixSeconds(), 1700000000);
}

// The bases stand for records that already exist, so numbering and totals continue from them.
TEST(ClineCurrent, SequenceAndEventBases) {
  ParseOptions opts;
  opts.SeqBase = 10;
  opts.EventBase = 4;
  base::Result<ParsedSession> got = ParseFile(TestData("sdk/parent/parent.messages.json"), opts);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Messages.front().Seq, 10);
  // Totals include the bases: 10 + 6 messages here and 4 + 7 events below.
  EXPECT_EQ(got->Session.MessageCount, 16);
  EXPECT_EQ(got->Session.EventCount, 11);
  // Ids do not depend on the bases: the same file gives the same ids.
  base::Result<ParsedSession> again = ParseFile(TestData("sdk/parent/parent.messages.json"), {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(got->Messages.back().ID, again->Messages.back().ID);
}

}  // namespace
}  // namespace strovia::parsers::cline
