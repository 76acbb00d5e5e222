/*
 * Checks the Pi parser from both ends: whole files through ParseFile, and single JSON values
 * through the internal helpers. Two fixtures cover a version-2 tree and a version-1 list, while
 * short files written to a temporary directory cover failures and odd but accepted input. The last
 * two tests compare parses with each other, a glued line against the same text split, and
 * truncated files against the whole one. The tests share no state; expected times pass through At,
 * and message order is checked through Texts.
 */
#include "core/parsers/pi/pi.h"
#include "core/parsers/parsers_testing.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/parsers/pi/internal.h"

namespace strovia::parsers::pi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

std::string Fixture(const std::string& name) {
  return std::string(STROVIA_TESTDATA_DIR) + "/" + name;
}

using parsers::testing::TempDir;

base::Time At(std::string_view t) { return ParseTimestamp(t); }

// Keeps message order, so an ElementsAre on the result also checks the order of the branch.
std::vector<std::string> Texts(const ParsedSession& p) {
  std::vector<std::string> out;
  for (const auto& m : p.Messages) out.push_back(m.Text);
  return out;
}

// The fixture's session_version is 3, so this also shows that versions above 2 take the tree path.
TEST(PiParse, VersionTwoFollowsTheActiveBranch) {
  ParseOptions o;
  o.AccountHint = "me";
  o.RepoRemote = "remote";
  auto p = ParseFile(Fixture("session-v2.jsonl"), o);
  ASSERT_TRUE(p) << p.error().message();
  const schema::Session& s = p->Session;
  // The id is lowered, prefixed and joined with "_", while SourceSessionID keeps the header's
  // spelling.
  EXPECT_EQ(s.ID, "pi:pi_session_01");
  EXPECT_EQ(s.SourceSessionID, "Pi Session 01");
  EXPECT_EQ(s.SourceType, "pi");
  EXPECT_EQ(s.ProjectPath, "/home/dev/tool");
  EXPECT_EQ(s.RepoRemote, "remote");
  EXPECT_EQ(s.AccountHint, "me");
  // The abandoned branch's later title and later times do not count.
  EXPECT_EQ(s.Title, "Listing files");
  EXPECT_EQ(s.StartedAt, At("2026-03-01T10:00:00Z"));
  EXPECT_EQ(s.UpdatedAt, At("2026-03-01T10:08:00Z"));
  // The match is exact, so an extra key fails too. A header value that is missing or empty, here
  // branched_from, must leave no key behind.
  EXPECT_THAT(s.Metadata,
              UnorderedElementsAre(
                  Pair("parser_version", "pi-v1"), Pair("source_path", Fixture("session-v2.jsonl")),
                  Pair("session_version", "3"), Pair("source_session_id", "Pi Session 01"),
                  Pair("cwd", "/home/dev/tool"), Pair("parent_session", "/sessions/older.jsonl"),
                  Pair("provider", "anthropic"), Pair("model_id", "claude-sonnet-4-5"),
                  Pair("thinking_level", "medium")));

  // The blocks of one message are joined by line feeds in their own order, with placeholders for
  // what is not plain text: the image, the thinking and the tool call.
  EXPECT_THAT(Texts(*p), ElementsAre("list the files\n[image: image/png]",
                                     "[thinking] use ls\nRunning ls.\n[tool_call: bash] "
                                     "{\"command\":\"ls -a\",\"timeout\":30}",
                                     "a.txt\nb.txt", "Tried deleting files; went back.",
                                     "Listed a.txt and b.txt.", "remember the cwd"));
  std::vector<std::string> roles;
  for (const auto& m : p->Messages) roles.push_back(m.Role);
  // The tool result gets the role "tool"; the branch summary, the compaction and the custom
  // message all become "system".
  EXPECT_THAT(roles, ElementsAre("user", "assistant", "tool", "system", "system", "system"));
  const auto& msgs = p->Messages;
  // The parent of e3 is e2, which is on the branch but gives no message, so the first message id
  // carries e3.
  EXPECT_EQ(msgs[0].ID, "pi:pi_session_01:message:e3");
  EXPECT_EQ(msgs[0].CreatedAt, At("2026-03-01T10:00:03Z"));
  EXPECT_THAT(
      msgs[0].Metadata,
      UnorderedElementsAre(Pair("source_entry_type", "message"), Pair("source_entry_id", "e3"),
                           Pair("source_parent_id", "e2"), Pair("source_role", "user")));
  EXPECT_EQ(msgs[2].Metadata.at("tool_call_id"), "call_1");
  // Metadata holds texts only, so booleans and numbers are compared as "false", "8" and "12345".
  EXPECT_EQ(msgs[2].Metadata.at("is_error"), "false");
  EXPECT_EQ(msgs[3].Metadata.at("from_id"), "e7");
  EXPECT_EQ(msgs[4].Metadata.at("first_kept_entry_index"), "8");
  EXPECT_EQ(msgs[4].Metadata.at("tokens_before"), "12345");
  EXPECT_EQ(msgs[5].Metadata.at("custom_type"), "note");
  EXPECT_EQ(msgs[5].Metadata.at("display"), "true");

  // The message field holds just the entry key; the loop below puts the session prefix before it.
  struct WantEvent {
    std::string id, type, command, message;
  };
  // The bash call of e4 gives two events with the same command, a tool_call and then a
  // shell_command. The result in e5 is no error and gives one. The user message e3 gives none, so
  // event and message counts are independent.
  std::vector<WantEvent> want = {
      {"pi:pi_session_01:event:e4:00", "tool_call", "ls -a", "e4"},
      {"pi:pi_session_01:event:e4:01", "shell_command", "ls -a", "e4"},
      {"pi:pi_session_01:event:e5:00", "tool_result", "", "e5"},
      {"pi:pi_session_01:event:e9:00", "summary", "", "e9"},
      {"pi:pi_session_01:event:e11:00", "compaction", "", "e11"},
  };
  // Has to stop the test on a mismatch, because the loop indexes Events by the length of want.
  ASSERT_EQ(p->Events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const schema::Event& e = p->Events[i];
    EXPECT_EQ(e.ID, want[i].id);
    EXPECT_EQ(e.Type, want[i].type);
    EXPECT_EQ(e.Command, want[i].command);
    EXPECT_EQ(e.MessageID, "pi:pi_session_01:message:" + want[i].message);
    EXPECT_EQ(e.Risk, "low");
    EXPECT_EQ(e.FilePath, "");
  }
  EXPECT_EQ(p->Events[0].Text, "[tool_call: bash] {\"command\":\"ls -a\",\"timeout\":30}");
  EXPECT_THAT(p->Events[0].Metadata,
              UnorderedElementsAre(Pair("tool_name", "bash"), Pair("tool_call_id", "call_1"),
                                   Pair("arguments", "{\"command\":\"ls -a\",\"timeout\":30}")));
  // The shell_command event repeats the metadata of its tool call but not the text.
  EXPECT_EQ(p->Events[1].Text, "");
  EXPECT_EQ(p->Events[1].Metadata, p->Events[0].Metadata);
  EXPECT_EQ(p->Events[3].Metadata.at("summary_kind"), "branch");
  // Both bases are 0 here, so the counts are just the numbers of messages and events in the file.
  EXPECT_EQ(s.MessageCount, 6);
  EXPECT_EQ(s.EventCount, 5);
  // An offset equal to the file size means that the last line was complete and was consumed.
  EXPECT_EQ(p->ParseOffset, static_cast<int64_t>(fs::file_size(Fixture("session-v2.jsonl"))));
  EXPECT_FALSE(p->PartialTail);
}

// The bases stand for messages and events already counted before this parse: Seq starts at 2, and
// the counts end at 2 + 5 = 7 messages and 4 + 6 = 10 events.
TEST(PiParse, VersionOneInFileOrder) {
  ParseOptions o;
  o.SeqBase = 2;
  o.EventBase = 4;
  auto p = ParseFile(Fixture("session-v1.jsonl"), o);
  ASSERT_TRUE(p) << p.error().message();
  const schema::Session& s = p->Session;
  EXPECT_EQ(s.ID, "pi:v1-session");
  EXPECT_EQ(s.Metadata.at("session_version"), "1");
  // This is 06:00:05Z, earlier than the first message at 06:13:21Z although it comes later in the
  // file. The span takes the earliest and latest times, not the first and last entries.
  EXPECT_EQ(s.StartedAt, At("2026-02-25T08:00:05+02:00"));  // the custom message
  // The label gives neither a message nor an event, yet its time ends the span.
  EXPECT_EQ(s.UpdatedAt, At("2026-02-25T06:13:30Z"));       // the label entry
  EXPECT_EQ(s.Title, "");

  ASSERT_EQ(p->Messages.size(), 5u);
  const auto& m = p->Messages;
  // The entry has no id, so its position names it; the header is not counted, which makes the
  // first entry 1 and not 2.
  EXPECT_EQ(m[0].ID, "pi:v1-session:message:line-000001");
  EXPECT_EQ(m[0].Seq, 2);
  EXPECT_EQ(m[0].CreatedAt, At("2026-02-25T06:13:21Z"));
  // A bash execution: its own text, a shell command and no tool result.
  EXPECT_EQ(m[1].Role, "tool");
  EXPECT_EQ(m[1].Text, "[bash] make test\n2 failed");
  EXPECT_EQ(m[1].CreatedAt, At("2026-02-25T06:13:22Z"));  // milliseconds as text
  // No source_entry_id or source_parent_id may appear, since the entry has neither.
  EXPECT_THAT(
      m[1].Metadata,
      UnorderedElementsAre(Pair("source_entry_type", "message"),
                           Pair("source_role", "bash_execution"), Pair("cancelled", "false"),
                           Pair("truncated", "true"), Pair("full_output_path", "/tmp/out.log")));
  // Empty arguments add nothing after the name. The second call names its command "cmd" and not
  // "command", and its events below still carry "cat log".
  EXPECT_EQ(m[2].Text, "[tool_call: read]\n[tool_call: Shell] {\"cmd\":\"cat log\"}");
  EXPECT_EQ(m[2].CreatedAt, At("2026-02-25T06:13:23Z"));  // a fraction truncated
  EXPECT_EQ(m[3].Text, "no such file");
  // The message is kept with the zero time, and the span ignores that time: StartedAt above is
  // still 06:00:05Z.
  EXPECT_TRUE(m[3].CreatedAt.IsZero());  // a fraction written as text is no time
  EXPECT_EQ(m[4].Role, "system");
  EXPECT_EQ(m[4].Metadata.at("display"), "false");

  struct WantEvent {
    std::string id, type, command, text;
  };
  // The events show which entry gives what. A bash execution gives only a shell_command; the read
  // call has no command and gives one event; the Shell call gives a tool_call and a shell_command;
  // a failed result gives a tool_result and an error with the same text. The three events of the
  // third entry are numbered 00 to 02 across both of its calls.
  std::vector<WantEvent> want = {
      {"pi:v1-session:event:line-000002:00", "shell_command", "make test", ""},
      {"pi:v1-session:event:line-000003:00", "tool_call", "", "[tool_call: read]"},
      {"pi:v1-session:event:line-000003:01", "tool_call", "cat log",
       "[tool_call: Shell] {\"cmd\":\"cat log\"}"},
      {"pi:v1-session:event:line-000003:02", "shell_command", "cat log", ""},
      {"pi:v1-session:event:line-000004:00", "tool_result", "", "no such file"},
      {"pi:v1-session:event:line-000004:01", "error", "", "no such file"},
  };
  ASSERT_EQ(p->Events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p->Events[i].ID, want[i].id);
    EXPECT_EQ(p->Events[i].Type, want[i].type);
    EXPECT_EQ(p->Events[i].Command, want[i].command);
    EXPECT_EQ(p->Events[i].Text, want[i].text);
  }
  EXPECT_THAT(p->Events[0].Metadata, UnorderedElementsAre(Pair("source_role", "bash_execution")));
  // The metadata keeps the empty arguments that the event's text leaves out.
  EXPECT_EQ(p->Events[1].Metadata.at("arguments"), "{}");
  EXPECT_THAT(p->Events[5].Metadata,
              UnorderedElementsAre(Pair("tool_name", "read"), Pair("is_error", "true")));
  EXPECT_EQ(s.MessageCount, 7);
  EXPECT_EQ(s.EventCount, 10);
}

// The header here has version 2, so the entries below must form a valid tree. The five tree
// failures share one message, because ParseFile does not pass on the reason that ActiveBranch
// gives.
TEST(PiParse, Failures) {
  const std::string header = R"({"type":"session","version":2,"id":"s"})"
                             "\n";
  struct Case {
    std::string name, content, message;
  };
  // "Session" with a capital passes the header check, so that case fails only at its blank id. In
  // the duplicate case the last entry b has no parent and the walk would never reach a; the index
  // finds the clash before the walk starts. In the cycle case the walk goes b, a, b, using both
  // spellings of the parent key.
  std::vector<Case> cases = {
      {"empty file", "", "parse pi x.jsonl: no records"},
      {"only a half-written header", R"({"type":"sess)", "parse pi x.jsonl: no records"},
      {"no header",
       R"({"type":"message","id":"s"})"
       "\n",
       "parse pi x.jsonl: missing session header"},
      {"header without id",
       R"({"type":"Session","id":"  "})"
       "\n",
       "parse pi x.jsonl: missing session id"},
      {"entry without id",
       header + R"({"type":"message","id":"a"})"
                "\n"
                R"({"type":"label","parentId":"a"})"
                "\n",
       "parse pi x.jsonl: invalid session tree"},
      {"duplicate id off the branch",
       header + R"({"type":"message","id":"a"})"
                "\n"
                R"({"type":"message","id":"a"})"
                "\n"
                R"({"type":"message","id":"b"})"
                "\n",
       "parse pi x.jsonl: invalid session tree"},
      {"missing parent",
       header + R"({"type":"message","id":"a","parentId":"zz"})"
                "\n",
       "parse pi x.jsonl: invalid session tree"},
      {"parent of another kind",
       header + R"({"type":"message","id":"a","parentId":5})"
                "\n",
       "parse pi x.jsonl: invalid session tree"},
      {"cycle",
       header + R"({"type":"message","id":"a","parentId":"b"})"
                "\n"
                R"({"type":"message","id":"b","parent_id":"a"})"
                "\n",
       "parse pi x.jsonl: invalid session tree"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, which keeps the name in the expected messages the same.
    auto p = ParseFile(dir.Write("x.jsonl", c.content), ParseOptions{});
    // Must end the test when a parse succeeds, because the next lines read the error.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.message);
    EXPECT_TRUE(IsMalformed(p.error()));
  }
  auto bad_line = ParseFile(dir.Write("x.jsonl", header + "[1]\n"), ParseOptions{});
  ASSERT_FALSE(bad_line);
  EXPECT_THAT(bad_line.error().message(), StartsWith("parse pi x.jsonl line 2: "));
  // This path was never written. A file that cannot be read is an error but not a malformed one,
  // so callers can tell the two apart.
  auto missing = ParseFile(dir.Write("x.jsonl", "") + ".gone", ParseOptions{});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsMalformed(missing.error()));
}

TEST(PiParse, TreeEdgeCasesThatStillParse) {
  TempDir dir;
  // A blank parent id ends the walk like null; the parent key may be
  // snake_case; a version given as text counts.
  auto p = ParseFile(
      dir.Write(
          "x.jsonl",
          R"({"type":"session","version":"2","id":"s"})"
          "\n"
          R"({"type":"message","id":"a","parentId":" ","message":{"role":"user","content":"one"}})"
          "\n"
          R"({"type":"message","id":"b","message":{"role":"user","content":"lost"}})"
          "\n"
          R"({"type":"message","id":"c","parent_id":"a","message":{"role":"user","content":"two"}})"
          "\n"),
      ParseOptions{});
  ASSERT_TRUE(p) << p.error().message();
  // The walk starts at c, goes to a through parent_id and ends at the blank parent. Entry b has a
  // valid id but is on no link of that path, so "lost" is dropped.
  EXPECT_THAT(Texts(*p), ElementsAre("one", "two"));
  // The metadata keeps the blank as written, although the walk took it for no parent.
  EXPECT_EQ(p->Messages[0].Metadata.at("source_parent_id"), " ");
  // Only a header: a session with nothing in it.
  auto empty = ParseFile(dir.Write("y.jsonl", R"({"type":"session","version":2,"id":"s"})"
                                              "\n"),
                         ParseOptions{});
  // At version 2 this takes the early return for an empty branch, which must be a success and not
  // a missing parent.
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->Messages.empty());
}

// The header names no version, so it counts as 1: the entries need no ids and are read in file
// order.
TEST(PiParse, SettingsAndTitleFollowTheLastEntries) {
  TempDir dir;
  auto p = ParseFile(
      dir.Write("x.jsonl",
                R"({"type":"session","id":"s","provider":"p0","modelId":"m0"})"
                "\n"
                R"({"type":"session_info","name":"first"})"
                "\n"
                R"({"type":"model_change","provider":"p1","modelId":"m1"})"
                "\n"
                R"({"type":"message","message":{"role":"assistant","provider":"p2","model":"  "}})"
                "\n"
                R"({"type":"message","role":"assistant","provider":"ignored"})"
                "\n"
                R"({"type":"session_info","name":5})"
                "\n"),
      ParseOptions{});
  ASSERT_TRUE(p) << p.error().message();
  // The provider goes from p0 to p1 to p2. The later entry with "ignored" has no message object,
  // and settings are read only from inside one.
  EXPECT_EQ(p->Session.Metadata.at("provider"), "p2");
  EXPECT_EQ(p->Session.Metadata.at("model_id"), "m1");  // a blank never clears
  EXPECT_EQ(p->Session.Title, "");                      // the last entry names no text
  // The entry without a message object is read as the message itself.
  EXPECT_EQ(p->Messages.back().Role, "assistant");
}

// The magnitude picks the unit: 99999999999 is still seconds and lands in 5138, while
// 100000000000, one more, is milliseconds, that is 100000000 seconds, and lands in 1973.
TEST(PiValues, TimestampMagnitudes) {
  struct Case {
    std::string json;
    std::string want;  // RFC 3339, or empty for no time
  };
  // A fraction is cut off a number but makes a text unreadable, since such a text is neither an
  // integer nor RFC 3339. The sign does not change the unit, so -60 is one minute before 1970.
  // 1e300 does not fit 64 bits and gives no time, as do 0, true and null.
  std::vector<Case> cases = {
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {"1700000000.9", "2023-11-14T22:13:20Z"},
      {"\"1700000000\"", "2023-11-14T22:13:20Z"},
      {"\" 1700000000123 \"", "2023-11-14T22:13:20.123Z"},
      {"99999999999", "5138-11-16T09:46:39Z"},
      {"100000000000", "1973-03-03T09:46:40Z"},
      {"-60", "1969-12-31T23:59:00Z"},
      {"\"2026-01-02T03:04:05.5+01:00\"", "2026-01-02T03:04:05.5+01:00"},
      {"\"1700000000.5\"", ""},
      {"0", ""},
      {"\"0\"", ""},
      {"true", ""},
      {"null", ""},
      {"1e300", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The case is parsed as a whole JSON document, so the inner quotes are what make a value a
    // text and not a number.
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc);
    base::Time t = internal::ParseTimestampValue(doc->root());
    if (c.want.empty()) {
      EXPECT_TRUE(t.IsZero());
    } else {
      EXPECT_EQ(t, At(c.want));
    }
  }
}

TEST(PiValues, ToolCallTexts) {
  struct Case {
    std::string block, want;
  };
  // Arguments are written with sorted keys, so "a" comes before "command", and with <, & and >
  // escaped. An empty object or a null leaves only the name, and a call without a name is
  // "unknown". Arguments given as a text are trimmed and not quoted. The block type matches in any
  // case, and a block of an unknown type falls back to its nested content, joined by line feeds.
  std::vector<Case> cases = {
      {R"({"type":"toolCall","name":"bash","arguments":{"command":"ls","a":"<&>"}})",
       R"([tool_call: bash] {"a":"\u003c\u0026\u003e","command":"ls"})"},
      {R"({"type":"tool_use","name":"read","arguments":{}})", "[tool_call: read]"},
      {R"({"type":"tool_call","input":null})", "[tool_call: unknown]"},
      {R"({"type":"TOOL_USE","tool_name":"x","input":" raw "})", "[tool_call: x] raw"},
      {R"({"type":"image"})", "[image]"},
      {R"({"type":"reasoning"})", "[thinking]"},
      {R"({"type":"other","content":[{"type":"text","text":"nested"}," plain "]})",
       "nested\nplain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    auto doc = json::Parse(c.block);
    ASSERT_TRUE(doc);
    EXPECT_EQ(internal::ExtractContentBlock(doc->root()), c.want);
  }
}

// Two entries that two racing writes left on one line read as if the line
// had been broken between them.
TEST(PiParse, EntriesGluedOnOneLineAllImport) {
  // Binary mode keeps the byte count exact, which the ParseOffset check at the end relies on.
  std::ifstream in(Fixture("session-glued.jsonl"), std::ios::binary);
  const std::string glued((std::istreambuf_iterator<char>(in)), {});
  // The two braces close the message and its entry, and the next entry starts right after them.
  // Cutting at seam + 2 leaves both braces with the first entry.
  const size_t seam = glued.find("}}{\"type\"");
  // Without a seam, npos + 2 would wrap round to 1 and the split would fall inside the first line.
  ASSERT_NE(seam, std::string::npos);
  TempDir dir;
  const std::string split =
      dir.Write("glued-session.jsonl", glued.substr(0, seam + 2) + "\n" + glued.substr(seam + 2));

  auto p = ParseFile(Fixture("session-glued.jsonl"), ParseOptions{});
  ASSERT_TRUE(p) << p.error().message();
  auto want = ParseFile(split, ParseOptions{});
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_THAT(Texts(*p), ElementsAre("check the build", ::testing::HasSubstr("Running make."),
                                     ::testing::HasSubstr("build ok"), "The build passes."));
  EXPECT_EQ(Texts(*p), Texts(*want));
  // Flattens ids, roles, times and event links into lines that can be compared at once. The
  // session metadata stays out because source_path differs between the two files.
  auto rows = [](const ParsedSession& s) {
    std::vector<std::string> out;
    for (const auto& m : s.Messages) {
      out.push_back(m.ID + " " + m.Role + " " + std::to_string(m.CreatedAt.UnixNanoseconds()));
    }
    for (const auto& e : s.Events)
      out.push_back(e.ID + " " + e.Type + " " + e.Command + " " + e.MessageID);
    return out;
  };
  EXPECT_EQ(rows(*p), rows(*want));
  EXPECT_EQ(p->Events.size(), want->Events.size());
  // Two parses that both lost their events would also compare equal, so this rules that out.
  EXPECT_FALSE(p->Events.empty());
  // The glued line must be consumed to its end; an offset at the seam would fall short of the file
  // size.
  EXPECT_EQ(p->ParseOffset, static_cast<int64_t>(glued.size()));
}

// Cut anywhere (every line end and its neighbours, and a stride through each
// line): nothing crashes, a cut at a line end reads cleanly, and the file
// never yields more than when whole.
TEST(PiParse, TruncatedAnywhere) {
  for (std::string name : {"session-v1.jsonl", "session-v2.jsonl"}) {
    SCOPED_TRACE(name);
    std::ifstream in(Fixture(name), std::ios::binary);
    std::string full((std::istreambuf_iterator<char>(in)), {});
    auto whole = ParseFile(Fixture(name), ParseOptions{});
    ASSERT_TRUE(whole);
    TempDir dir;
    // The position just after the header's line feed. With a header of 50 bytes this is 51.
    size_t header_end = full.find('\n') + 1;
    for (size_t cut : parsers::testing::TruncationOffsets(full)) {
      SCOPED_TRACE(cut);
      auto p = ParseFile(dir.Write(name, full.substr(0, cut)), ParseOptions{});
      // The test for 0 comes first so that full[cut - 1] is never read before the start; an empty
      // file counts as ending cleanly.
      bool at_line_end = cut == 0 || full[cut - 1] == '\n';
      // With the 50-byte header, cuts 0 to 49 leave no complete record. Cut 50 loses only the line
      // feed, and the header must still be read.
      if (cut < header_end - 1) {
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), "parse pi " + name + ": no records");
        continue;
      }
      // A version-2 tree cut short ends at another entry, so it is a
      // different branch; the version-1 file only ever loses its tail.
      ASSERT_TRUE(p) << p.error().message();
      if (at_line_end) {
        EXPECT_FALSE(p->PartialTail);
        EXPECT_EQ(p->ParseOffset, static_cast<int64_t>(cut));
      } else {
        // Inside a line only the upper bound is fixed: the offset must never pass the bytes that
        // are there.
        EXPECT_LE(p->ParseOffset, static_cast<int64_t>(cut));
      }
      // Fewer or equal is all that holds for both files, because a shorter tree may end on another
      // branch.
      EXPECT_LE(p->Messages.size(), whole->Messages.size());
      EXPECT_LE(p->Events.size(), whole->Events.size());
    }
  }
}

}  // namespace
}  // namespace strovia::parsers::pi
