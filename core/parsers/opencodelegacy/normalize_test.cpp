/*
 * Checks how one stored message and its parts become archive messages and events, and how loose
 * JSON values are read as times and texts. Most cases go through a helper that builds a source
 * message in memory, fills in times and parts as the normalizer expects them, and returns the
 * resulting session. A table then compares compact renderings of the records, in order, while
 * separate tests cover what those renderings leave out: metadata, event times and numbering that
 * continues from earlier messages. The last tests call the value readers directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/parsers/opencode/values.h"
#include "core/parsers/opencodelegacy/internal.h"
#include "core/parsers/opencodelegacy/legacy_testing.h"

namespace strovia::parsers::opencodelegacy::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::RenderAll;
using ::testing::UnorderedElementsAre;
using testing::When;

// A literal that does not parse fails the test and prints its text, but the test goes on with an
// empty object instead of reading a missing result.
Data Object(std::string_view text) {
  base::Result<Data> data = opencode::jsonObjectText(text);
  EXPECT_TRUE(data.has_value()) << text;
  return data ? *data : Data{};
}

// Normalizes message "m1" of session "s1" with part files p0, p1, ... (or,
// with none, the message's embedded parts).
ParsedSession Normalize(std::string_view message, const std::vector<std::string>& parts,
                        const ParseOptions& options = {}) {
  ParsedSession parsed;
  // The two IDs serve different ends: this one is copied into the SessionID of each record, while
  // the source ID below is what message and event IDs are built from, as in
  // "opencode:s1:message:m1".
  parsed.Session.ID = "opencode:s1";
  parsed.Session.SourceSessionID = "s1";
  sourceMessage m;
  m.id = "m1";
  m.path = "/s/storage/message/s1/m1.json";
  m.data = Object(message);
  // Must come before the loop, since each part without a time of its own falls back to this one.
  m.createdAt = messageTimestamp(m.data.object);
  for (size_t i = 0; i < parts.size(); ++i) {
    sourcePart p;
    // The position becomes the part ID, so "p1" in an expected event ID means the second literal
    // in the list.
    p.id = "p" + std::to_string(i);
    p.data = Object(parts[i]);
    p.createdAt = partTimestamp(p.data.object, m.createdAt);
    m.parts.push_back(std::move(p));
  }
  // Runs last because it takes the finished message. Listing parts in a case therefore hides any
  // "parts" array inside the message literal.
  if (m.parts.empty()) m.parts = embeddedParts(m);
  normalizeMessage(parsed, m, options);
  return parsed;
}

// One row of the table: the input JSON, then the expected records in the form that Render gives
// them. The lists are compared whole, so order and count matter, and an empty list demands that no
// record is produced.
struct Case {
  const char* name;
  const char* message;
  std::vector<std::string> parts;
  std::vector<std::string> messages;
  std::vector<std::string> events;
};

// Runs each kind of part through the normalizer. A message renders as number, role, ID and text;
// an event as type, ID, the message it points to, command, file and text. An empty command or file
// leaves nothing after its equals sign, so "cmd= file=" is a real expectation.
TEST(NormalizeMessage, PartTypesTextsAndEvents) {
  // Some rows pin down details that are easy to break. In the row for tools without output,
  // compact JSON sorts the keys, keeps 1.50 as written and escapes the ampersand. In the
  // attachments row, a 300-character name, a name starting with "DATA:" and a name with a line
  // break are each replaced by the word "file". The embedded row skips the bare "x" yet still
  // gives the next part the number 0001.
  const std::vector<Case> cases = {
      {"human role, trimmed text",
       R"({"role":" Human "})",
       {R"({"type":"text","text":"  hi  "})"},
       {"0 user opencode:s1:message:m1 | hi"},
       {}},
      {"text and reasoning joined by a blank line",
       R"({"role":"assistant"})",
       {R"({"type":"step-start"})", R"({"type":"text","text":"a"})",
        R"({"type":"reasoning","text":"b"})"},
       {"0 assistant opencode:s1:message:m1 | a\n\nb"},
       {}},
      {"content when no part is visible",
       R"({"role":"developer","content":"from content"})",
       {R"({"type":"step-finish"})"},
       {"0 system opencode:s1:message:m1 | from content"},
       {}},
      {"unknown role and a system prompt",
       R"({"role":"robot","system":"be brief","text":"t"})",
       {},
       {"0 system opencode:s1:message:m1:system | be brief",
        "1 unknown opencode:s1:message:m1 | t"},
       {}},
      {"attachments",
       R"({"role":"user"})",
       {R"({"type":"file","mime":"image/png","filename":"a.png"})",
        R"({"type":"image","filename":")" + std::string(300, 'x') + R"("})",
        R"({"type":"file","filename":"DATA:xyz","name":"n"})",
        R"({"type":"file","filename":"a\nb"})"},
       {"0 user opencode:s1:message:m1 | [Attached image/png: a.png]\n\n[Attached image: file]\n\n"
        "[Attached file: file]\n\n[Attached file: file]"},
       {}},
      {"agents",
       R"({"role":"assistant"})",
       {R"({"type":"agent","name":"build"})", R"({"type":"agent"})"},
       {"0 assistant opencode:s1:message:m1 | [Agent: build]\n\n[Agent: agent]"},
       {}},
      {"subtask",
       R"({"role":"assistant"})",
       {R"({"type":"subtask","agent":"general","description":"d","prompt":"p","command":"review"})"},
       {"0 assistant opencode:s1:message:m1 | [Subtask: general]\nDescription: d\nPrompt: p"},
       {"tool_call opencode:s1:event:p0:subtask -> opencode:s1:message:m1 cmd=review file= | "
        "[Subtask: general]\nDescription: d\nPrompt: p"}},
      {"shell tool completed",
       R"({"role":"assistant"})",
       {R"({"type":"tool","tool":"bash","state":{"status":"Completed","input":{"command":"ls -la"},"output":"total 0"}})"},
       {"0 tool opencode:s1:message:m1:tool:p0 | total 0"},
       {"shell_command opencode:s1:event:p0:call -> opencode:s1:message:m1:tool:p0 cmd=ls -la "
        "file= | bash",
        "tool_result opencode:s1:event:p0:result -> opencode:s1:message:m1:tool:p0 cmd= file= | "
        "total 0"}},
      {"tool without output: input as compact JSON",
       R"({"role":"assistant"})",
       {R"({"type":"tool","tool":"read","state":{"status":"completed","input":{"path":"a&&b","n":1.50}}})",
        R"({"type":"tool","tool":"bash","state":{"status":"running","input":{"command":"a && b"}}})"},
       {R"(0 tool opencode:s1:message:m1:tool:p0 | {"n":1.50,"path":"a\u0026\u0026b"})",
        R"(1 tool opencode:s1:message:m1:tool:p1 | {"command":"a \u0026\u0026 b"})"},
       {R"(tool_call opencode:s1:event:p0:call -> opencode:s1:message:m1:tool:p0 cmd={"n":1.50,"path":"a\u0026\u0026b"} file= | read)",
        "shell_command opencode:s1:event:p1:call -> opencode:s1:message:m1:tool:p1 cmd=a && b "
        "file= | bash"}},
      {"shell command: only the texts of a list, a boolean read as a text",
       R"({"role":"assistant"})",
       {R"({"type":"tool","tool":"bash","state":{"status":"running","input":{"commands":["sleep",5," 1 "]}}})",
        R"({"type":"tool","tool":"bash","state":{"status":"running","input":{"command":true}}})"},
       {R"(0 tool opencode:s1:message:m1:tool:p0 | {"commands":["sleep",5," 1 "]})",
        R"(1 tool opencode:s1:message:m1:tool:p1 | {"command":true})"},
       {"shell_command opencode:s1:event:p0:call -> opencode:s1:message:m1:tool:p0 cmd=sleep 1 "
        "file= | bash",
        "shell_command opencode:s1:event:p1:call -> opencode:s1:message:m1:tool:p1 cmd=true file= "
        "| bash"}},
      {"tool errors",
       R"({"role":"assistant"})",
       {R"({"type":"tool","tool":"edit","state":{"status":"error","error":"denied"}})",
        R"({"type":"tool","tool":"edit","state":{"status":"error","output":"partial"}})"},
       // The state's error is the output when there is no other.
       {"0 tool opencode:s1:message:m1:tool:p0 | denied",
        "1 tool opencode:s1:message:m1:tool:p1 | partial"},
       {"tool_call opencode:s1:event:p0:call -> opencode:s1:message:m1:tool:p0 cmd= file= | edit",
        "error opencode:s1:event:p0:error -> opencode:s1:message:m1:tool:p0 cmd= file= | denied",
        "tool_call opencode:s1:event:p1:call -> opencode:s1:message:m1:tool:p1 cmd= file= | edit",
        "error opencode:s1:event:p1:error -> opencode:s1:message:m1:tool:p1 cmd= file= | partial"}},
      {"tool invocations",
       R"({"role":"assistant"})",
       {R"({"type":"tool-invocation","toolInvocation":{"toolName":"grep","state":"result","args":{"q":"x"},"result":[{"text":"found"}]}})",
        R"({"type":"tool-invocation","toolInvocation":{"toolName":"grep","state":"partial-call","result":"half"}})"},
       {"0 tool opencode:s1:message:m1:tool:p0 | found",
        "1 tool opencode:s1:message:m1:tool:p1 | half"},
       {R"(tool_call opencode:s1:event:p0:call -> opencode:s1:message:m1:tool:p0 cmd={"q":"x"} file= | grep)",
        "tool_result opencode:s1:event:p0:result -> opencode:s1:message:m1:tool:p0 cmd= file= | "
        "found",
        "tool_call opencode:s1:event:p1:call -> opencode:s1:message:m1:tool:p1 cmd= file= | grep"}},
      {"patches, no text message",
       R"({"role":"assistant"})",
       {R"({"type":"patch","hash":"h1","files":["a.go"," ","b.go",7]})",
        R"({"type":"patch","hash":"h2"})"},
       {},
       {"diff opencode:s1:event:p0:diff:0 -> opencode:s1:message:m1 cmd= file=a.go | h1",
        "diff opencode:s1:event:p0:diff:1 -> opencode:s1:message:m1 cmd= file=b.go | h1",
        "diff opencode:s1:event:p1:diff:0 -> opencode:s1:message:m1 cmd= file= | h2"}},
      {"compactions",
       R"({"role":"assistant"})",
       {R"({"type":"compaction","auto":true})", R"({"type":"compaction","auto":"maybe"})",
        R"({"type":"compaction"})"},
       {},
       {"compaction opencode:s1:event:p0:compaction -> opencode:s1:message:m1 cmd= file= | "
        "Session compacted automatically",
        "compaction opencode:s1:event:p1:compaction -> opencode:s1:message:m1 cmd= file= | Session "
        "compacted",
        "compaction opencode:s1:event:p2:compaction -> opencode:s1:message:m1 cmd= file= | Session "
        "compacted"}},
      {"retries",
       R"({"role":"assistant"})",
       {R"({"type":"retry","error":{"data":{"message":"rate limited"}}})",
        R"({"type":"retry","error":{}})"},
       {},
       {"error opencode:s1:event:p0:error -> opencode:s1:message:m1 cmd= file= | rate limited"}},
      {"message error and summary",
       R"({"role":"assistant","error":{"message":"boom"},
          "summary":{"title":"Done","body":true,"diffs":[1,{"file":"a.go","patch":"@@ -1 +1 @@"}]}})",
       {},
       {},
       {"error opencode:s1:event:m1:error -> opencode:s1:message:m1 cmd= file= | boom",
        "summary opencode:s1:event:m1:summary -> opencode:s1:message:m1 cmd= file= | Done\n\ntrue",
        "diff opencode:s1:event:m1:summary-diff:1 -> opencode:s1:message:m1 cmd= file=a.go | @@ -1 "
        "+1 @@"}},
      {"embedded parts keep their positions",
       R"({"role":"user","parts":["x",{"type":"patch"}]})",
       {},
       {},
       {"diff opencode:s1:event:m1-embedded-0001:diff:0 -> opencode:s1:message:m1 cmd= file= | "}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    ParsedSession parsed = Normalize(c.message, c.parts);
    EXPECT_EQ(RenderAll(parsed.Messages), c.messages);
    EXPECT_EQ(RenderAll(parsed.Events), c.events);
    // The renderings leave out the session ID and the risk, so both are checked here for every
    // row.
    for (const schema::Message& m : parsed.Messages) EXPECT_EQ(m.SessionID, "opencode:s1");
    for (const schema::Event& e : parsed.Events) {
      EXPECT_EQ(e.SessionID, "opencode:s1");
      EXPECT_EQ(e.Risk, "low");
    }
  }
}

// The five parts and the system prompt give three messages: prompt, text and tool. They give four
// events: tool call, tool result, subtask and patch. The indexes below rely on that order.
TEST(NormalizeMessage, Metadata) {
  ParsedSession parsed = Normalize(
      R"({"role":"user","system":"sys"})",
      {R"({"type":"Text","text":"hi"})", R"({"type":"step-start"})",
       R"({"type":"tool","tool":"bash","callID":"c9",
          "state":{"status":"completed","output":"ok"}})",
       R"({"type":"subtask","agent":"a","command":"c","model":{"providerID":"prov","id":"mid"}})",
       R"({"type":"patch"})"});
  // An assertion that stops the test, because the lines below index into the list and would read
  // past its end if a message were missing.
  ASSERT_EQ(parsed.Messages.size(), 3u);
  EXPECT_THAT(parsed.Messages[0].Metadata,
              UnorderedElementsAre(Pair("source_format", "opencode_legacy_split_json"),
                                   Pair("source_kind", "legacy_system_prompt"),
                                   Pair("source_message_id", "m1")));
  // The types come from all five parts, not just those that add text. They are sorted, and "Text"
  // is listed in lower case.
  EXPECT_THAT(
      parsed.Messages[1].Metadata,
      UnorderedElementsAre(Pair("source_format", "opencode_legacy_split_json"),
                           Pair("source_message_id", "m1"),
                           Pair("source_part_types", "patch,step-start,subtask,text,tool")));
  // One matcher serves three records, since the tool message and its two events are given the same
  // metadata. An extra key in one of them would fail the match.
  auto tool_keys = UnorderedElementsAre(
      Pair("source_message_id", "m1"), Pair("source_part_id", "p2"), Pair("tool_name", "bash"),
      Pair("tool_status", "completed"), Pair("tool_call_id", "c9"));
  EXPECT_THAT(parsed.Messages[2].Metadata, tool_keys);
  ASSERT_EQ(parsed.Events.size(), 4u);
  EXPECT_THAT(parsed.Events[0].Metadata, tool_keys);
  EXPECT_THAT(parsed.Events[1].Metadata, tool_keys);
  // The model ID is read from "id" here because the literal has no "modelID". The agent, command
  // and model keys exist because each has a value in the part.
  EXPECT_THAT(
      parsed.Events[2].Metadata,
      UnorderedElementsAre(Pair("source_part_type", "subtask"), Pair("tool_name", "subtask"),
                           Pair("source_message_id", "m1"), Pair("source_part_id", "p3"),
                           Pair("subtask_agent", "a"), Pair("subtask_command", "c"),
                           Pair("model_provider", "prov"), Pair("model_id", "mid")));
  // Patch events carry just these two keys; the source message ID is not among them, unlike for
  // tools and subtasks.
  EXPECT_THAT(parsed.Events[3].Metadata, UnorderedElementsAre(Pair("source_part_type", "patch"),
                                                              Pair("source_part_id", "p4")));
}

// Gives each source of time a different value, so that a wrong fallback shows up as a wrong clock
// time. Counted from the epoch, 1100 seconds is 00:18:20 and the message's own 1000 seconds is
// 00:16:40.
TEST(NormalizeMessage, EventTimes) {
  // Message at 1000 s; the part, tool and completion times differ.
  ParsedSession parsed = Normalize(
      R"({"role":"assistant","time":{"created":1000,"completed":"1970-01-01T00:30:00Z"},"error":"x"})",
      {R"({"type":"tool","tool":"t","state":{"status":"completed","output":"o","time":{"start":1100,"end":1200}}})",
       R"({"type":"tool","tool":"t","state":{"status":"completed","output":"o","time":{"start":1300}}})",
       R"({"type":"retry","time":{"created":1400},"error":"e"})",
       R"({"type":"patch","time":{"start":1500}})", R"({"type":"compaction"})"});
  std::vector<std::string> got;
  // The ID is joined to the time so that a mismatch shows which event is wrong, not just which
  // time.
  for (const schema::Event& e : parsed.Events) got.push_back(e.ID + " " + When(e.At));
  // The second tool has no end, so its result falls back to 1300 seconds, the same as its call.
  // The patch takes its time from the part, 1500 seconds, and the compaction, having none, takes
  // the message's 1000. The message error comes last and uses the completion time, 00:30:00.
  EXPECT_THAT(got, ElementsAre("opencode:s1:event:p0:call 1970-01-01T00:18:20Z",
                               "opencode:s1:event:p0:result 1970-01-01T00:20:00Z",
                               "opencode:s1:event:p1:call 1970-01-01T00:21:40Z",
                               "opencode:s1:event:p1:result 1970-01-01T00:21:40Z",
                               "opencode:s1:event:p2:error 1970-01-01T00:23:20Z",
                               "opencode:s1:event:p3:diff:0 1970-01-01T00:25:00Z",
                               "opencode:s1:event:p4:compaction 1970-01-01T00:16:40Z",
                               "opencode:s1:event:m1:error 1970-01-01T00:30:00Z"));
  // No part gives text, so the first message stored is the first tool's. It carries the tool's
  // start of 1100 seconds, not the message time.
  EXPECT_EQ(When(parsed.Messages[0].CreatedAt), "1970-01-01T00:18:20Z");
}

// Calls the normalizer directly, because the helper starts from an empty session and could not
// show numbering that continues.
TEST(NormalizeMessage, SequenceNumbersContinueFromTheBase) {
  ParseOptions options;
  options.SeqBase = 10;
  ParsedSession parsed;
  parsed.Session.ID = "opencode:s1";
  parsed.Session.SourceSessionID = "s1";
  // Two blank records stand for messages already stored. The new one is then numbered 10 + 2 = 12,
  // which shows that the base is added to the count and does not replace it.
  parsed.Messages.resize(2);
  sourceMessage m;
  m.id = "m1";
  m.data = Object(R"({"role":"user","text":"third"})");
  normalizeMessage(parsed, m, options);
  ASSERT_EQ(parsed.Messages.size(), 3u);
  EXPECT_EQ(parsed.Messages[2].Seq, 12);
}

// Each row pairs a JSON literal with the expected time, where "-" means the zero time, that is,
// unknown. Numbers below 10^12 read as seconds and larger ones as milliseconds. A fraction in a
// number is cut off, so 1700000000.9 gives the whole second, whereas a string holding a fraction
// is rejected.
TEST(LegacyValues, Timestamps) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"999999999999", "-"},  // seconds, so in the year 33658: unknown
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1000000000000", "2001-09-09T01:46:40Z"},  // 10^12 reads as milliseconds
      {"1700000000.9", "2023-11-14T22:13:20Z"},
      {"1.7e9", "2023-11-14T22:13:20Z"},
      {R"("2026-01-02T12:00:00+02:00")", "2026-01-02T10:00:00Z"},
      {R"("2026-01-02T10:00:00.5Z")", "2026-01-02T10:00:00.5Z"},
      {R"(" 1700000000 ")", "2023-11-14T22:13:20Z"},
      {R"("1700000000.5")", "-"},
      {R"("yesterday")", "-"},
      {"0", "-"},
      {"-5", "-"},
      {"true", "-"},
      {"null", "-"},
  };
  for (const auto& [literal, want] : cases) {
    SCOPED_TRACE(literal);
    // The literal is pasted in unquoted, so string rows bring their own quotes and the others stay
    // numbers, true or null. The doubled braces are how fmt writes single ones.
    Data data = Object(fmt::format(R"({{"t":{}}})", literal));
    EXPECT_EQ(When(timestampValue(data.object.Find("t"))), want);
  }
  // A value with fewer digits than usual still counts as seconds: 999999999 is one second before
  // 01:46:40, the time that 10^12 milliseconds gives in the table.
  EXPECT_EQ(When(unixTimestamp(999999999)), "2001-09-09T01:46:39Z");
}

// The keys are tried in order until one gives a non-blank text, so the order of the list decides
// which value wins.
TEST(LegacyValues, ExtractStringReadsBooleansAndNumbers) {
  Data data = Object(R"({"a":"  ","b":true,"c":12.50,"d":{"x":1},"e":" t "})");
  // The blank "a" does not end the search, and the boolean in "b" is read as the word "true".
  EXPECT_EQ(extractString(data.object, {"a", "b"}), "true");
  // An object is no text, so "d" is passed over, and the number keeps its spelling, 12.50 and not
  // 12.5.
  EXPECT_EQ(extractString(data.object, {"d", "c"}), "12.50");
  EXPECT_EQ(extractString(data.object, {"missing", "e"}), "t");
  // When each listed key is blank or of the wrong kind, the result is an empty string and not an
  // error.
  EXPECT_EQ(extractString(data.object, {"a", "d"}), "");
}

// Covers the places looked in after the usual ones: times nested under "metadata" or "state", and
// a project path nested under the assistant metadata.
TEST(LegacyValues, MessageTimesAndProjectPaths) {
  Data m = Object(
      R"({"metadata":{"time":{"created":1700000000},"assistant":{"path":{"root":"/r"}}},"path":{"cwd":" "}})");
  EXPECT_EQ(When(messageTimestamp(m.object)), "2023-11-14T22:13:20Z");
  // The "cwd" in "path" is blank, so it does not count, and the search goes on to the root held in
  // the metadata.
  EXPECT_EQ(messageProjectPath(m.object), "/r");
  Data p = Object(R"({"state":{"time":{"start":1700000001}}})");
  // The tool's start time is read as the time of the part. The fallback passed here is the zero
  // time, so the result can come from nowhere else.
  EXPECT_EQ(When(partTimestamp(p.object, {})), "2023-11-14T22:13:21Z");
  // An empty part gives back the fallback unchanged; the helper above relies on this when it
  // passes the message time.
  EXPECT_EQ(When(partTimestamp(Object("{}").object, base::Time::Unix(5))), "1970-01-01T00:00:05Z");
  // A path that is a plain string is not searched for fields, and its text is not used as the path
  // either.
  EXPECT_THAT(messageProjectPath(Object(R"({"path":"/not/an/object"})").object), IsEmpty());
}

}  // namespace
}  // namespace strovia::parsers::opencodelegacy::internal
