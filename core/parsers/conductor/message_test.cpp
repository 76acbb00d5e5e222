/*
 * Runs hand-made message rows through NormalizeMessage and checks the messages and events that
 * come out. Normalize builds a row with fixed ids and time and returns the filled session;
 * Describe flattens that session into lines which the table test compares with the expected ones.
 * A second test looks at the fields those lines leave out, such as sequence, times, risk and
 * metadata. The last covers assistant content that must be refused, and builds its own rows
 * because Normalize expects success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/parsers/conductor/internal.h"
#include "core/parsers/dbwalk/dbwalk_testing.h"

namespace strovia::parsers::conductor::internal {
namespace {

using dbwalk::Value;
using dbwalk::testing::MakeRow;
using ::testing::ElementsAreArray;

// One line per record: "M <id> <role> <kind> | <text>" and
// "E <id> <type> <message id> cmd=<command> | <text>".
std::vector<std::string> Describe(const ParsedSession& p) {
  // Messages are listed first and events after them, so the expected lines follow that grouping
  // and not the order in which records were appended.
  std::vector<std::string> out;
  for (const auto& m : p.Messages) {
    auto kind = m.Metadata.find("source_kind");
    // A dash stands for a record without "source_kind", as with plain user rows and tool messages.
    out.push_back(fmt::format("M {} {} {} | {}", m.ID, m.Role,
                              kind == m.Metadata.end() ? "-" : kind->second, m.Text));
  }
  for (const auto& e : p.Events) {
    out.push_back(
        fmt::format("E {} {} {} cmd={} | {}", e.ID, e.Type, e.MessageID, e.Command, e.Text));
  }
  return out;
}

// The row is always "m1" of session "s1", created at 10:00 on 2024-01-01, so expected ids and
// times can be written as constants. An empty full_message leaves the content in use.
ParsedSession Normalize(std::string_view role, std::string content, std::string full_message = "") {
  ParsedSession p;
  p.Session.ID = "conductor:s1";
  p.Session.SourceSessionID = "s1";
  dbwalk::Row row = MakeRow({{"id", Value::Text("m1")},
                             {"session_id", Value::Text("s1")},
                             {"role", Value::Text(std::string(role))},
                             {"content", Value::Text(std::move(content))},
                             {"full_message", Value::Text(std::move(full_message))},
                             {"created_at", Value::Text("2024-01-01 10:00:00")},
                             {"turn_id", Value::Text("t1")}});
  ParseOptions options;
  // A base other than zero lets a test tell whether the sequence starts from the option or merely
  // from the message count.
  options.SeqBase = 5;
  auto st = NormalizeMessage(p, row, options);
  // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void. The streamed
  // error is evaluated only on failure.
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return p;
}

// The ids of the turn's own message and the stem of its event ids. Tool records add a suffix, as
// in ":tool:tu1" or ":result:tu1".
constexpr char kM[] = "conductor:s1:message:m1";
constexpr char kE[] = "conductor:s1:event:m1";

// In the block case, the "Read" call has no id and is the tenth block, counted from zero, hence
// ":tool:9"; the nameless tool reference and the "mystery" block before it produce nothing but
// still count. The result for "tu9" has empty content and so yields neither message nor event. The
// "tu1" result is flagged as an error, which turns its event type into "error".
TEST(NormalizeMessage, EveryRoleAndPayloadType) {
  struct Case {
    std::string name, role, content;
    // Exact lines in order; an empty list states that the row must add nothing.
    std::vector<std::string> want;
  } cases[] = {
      {"user", "User", " hello ", {fmt::format("M {} user - | hello", kM)}},
      {"summary",
       "summary",
       "short",
       {fmt::format("M {} system summary | short", kM),
        fmt::format("E {}:summary summary {} cmd= | short", kE, kM)}},
      {"other role", "system", "note", {fmt::format("M {} unknown - | note", kM)}},
      {"blank user text is dropped", "user", "   ", {}},
      {"assistant blocks",
       "assistant",
       R"({"type":"assistant","message":{"content":[
           {"type":"text","text":"Looking."},{"type":"thinking","thinking":"hmm"},
           {"type":"image"},{"type":"document"},{"type":"fallback"},
           {"type":"tool_reference","tool_name":"Grep"},{"type":"tool_reference"},{"type":"mystery"},
           {"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls -la"}},
           {"type":"tool_use","name":"Read","input":{"path":"a.txt"}},
           {"type":"tool_result","tool_use_id":"tu1","is_error":true,"content":[{"type":"text","text":"denied"}]},
           {"type":"tool_result","tool_use_id":"tu9","content":[]}]}})",
       {fmt::format("M {} assistant assistant | Looking.\n\nhmm\n\n[Image]\n\n[Document]\n\n[Model "
                    "fallback]"
                    "\n\n[Tool reference: Grep]",
                    kM),
        fmt::format("M {}:tool:tu1 tool - | [Tool call: Bash]\nls -la", kM),
        fmt::format("M {}:tool:9 tool - | [Tool call: Read]", kM),
        fmt::format("M {}:result:tu1 tool - | denied", kM),
        fmt::format("E {}:tool:tu1 shell_command {}:tool:tu1 cmd=ls -la | Bash", kE, kM),
        fmt::format("E {}:tool:9 tool_call {}:tool:9 cmd={{\"path\":\"a.txt\"}} | Read", kE, kM),
        fmt::format("E {}:result:tu1 error {}:result:tu1 cmd= | denied", kE, kM)}},
      {"user payload with string content",
       "assistant",
       R"({"type":"user","message":{"content":"typed"}})",
       {fmt::format("M {} user user | typed", kM)}},
      {"error",
       "assistant",
       R"({"type":"error","message":"rate limited","error":{"message":"429"}})",
       {fmt::format("M {} system error | rate limited\n429", kM),
        fmt::format("E {}:error error {} cmd= | rate limited\n429", kE, kM)}},
      {"result without error", "assistant", R"({"type":"result","result":"done"})", {}},
      {"result with error",
       "assistant",
       R"({"type":"result","is_error":true,"result":"failed"})",
       {fmt::format("E {}:error error {} cmd= | failed", kE, kM)}},
      {"result with errors list",
       "assistant",
       R"({"type":"result","errors":["x","y"]})",
       {fmt::format("E {}:error error {} cmd= | x\ny", kE, kM)}},
      {"system compaction",
       "assistant",
       R"({"type":"system","subtype":"Auto_COMPACT","content":"squeezed"})",
       {fmt::format("M {} system system | squeezed", kM),
        fmt::format("E {}:compaction compaction {} cmd= | squeezed", kE, kM)}},
      {"system notice",
       "assistant",
       R"({"type":"system","subtype":"init","status":"ready"})",
       {fmt::format("M {} system system | ready", kM)}},
      {"goal cleared",
       "assistant",
       R"({"type":"codex_goal_cleared"})",
       {fmt::format("M {} system codex_goal_cleared | Goal cleared", kM)}},
      {"goal updated",
       "assistant",
       R"({"type":"codex_goal_updated","goal":"ship it"})",
       {fmt::format("M {} system codex_goal_updated | ship it", kM)}},
      {"unknown type",
       "assistant",
       R"({"type":"Rate_Limit","description":"slow down"})",
       {fmt::format("M {} unknown rate_limit | slow down", kM)}},
      {"empty unknown", "assistant", R"({"foo":1})", {}},
      {"null payload", "assistant", "null", {}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, as the cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Describe(Normalize(c.role, c.content)), ElementsAreArray(c.want));
  }
}

// Covers the preference for "full_message" and the span of a session with a single record, then
// the time and tool fields of an event.
TEST(NormalizeMessage, MetadataSequenceAndTimes) {
  ParsedSession p = Normalize("user", "short", "the full text");
  // Stops the test here if the count is wrong, because the next line indexes the list.
  ASSERT_EQ(p.Messages.size(), 1u);
  const schema::Message& m = p.Messages[0];
  EXPECT_EQ(m.Text, "the full text");
  EXPECT_EQ(m.Seq, 5);
  EXPECT_EQ(m.SessionID, "conductor:s1");
  // Compares the whole map, so it also proves that the model and provider id keys are absent when
  // the row lacks those columns.
  EXPECT_EQ(m.Metadata, (schema::StringMap{{"source_message_id", "m1"},
                                           {"source_turn_id", "t1"},
                                           {"source_content_variant", "full_message"}}));
  EXPECT_EQ(*base::FormatRFC3339(m.CreatedAt), "2024-01-01T10:00:00Z");
  // The session began without times, so its one message sets both ends of the span.
  EXPECT_EQ(p.Session.StartedAt, m.CreatedAt);
  EXPECT_EQ(p.Session.UpdatedAt, m.CreatedAt);

  // A payload's own timestamp wins over the row's; events carry risk "low"
  // and the tool metadata.
  ParsedSession q = Normalize(
      "assistant",
      R"({"type":"assistant","timestamp":1700000000000,"message":{"content":[{"type":"tool_use","id":"x","name":"Edit","input":{}}]}})");
  ASSERT_EQ(q.Events.size(), 1u);
  // The payload's 1700000000000 is in milliseconds, that is 1700000000 seconds after the epoch.
  // The row's own time would have given 2024-01-01.
  EXPECT_EQ(*base::FormatRFC3339(q.Events[0].At), "2023-11-14T22:13:20Z");
  EXPECT_EQ(q.Events[0].Risk, "low");
  EXPECT_EQ(q.Events[0].Metadata.at("source_tool_use_id"), "x");
  EXPECT_EQ(q.Events[0].Metadata.at("tool_name"), "Edit");
  // An empty input holds no command, so the event shows the input itself as compact JSON.
  EXPECT_EQ(q.Events[0].Command, "{}");
}

TEST(NormalizeMessage, AssistantContentThatIsNoObjectIsMalformed) {
  // Two ways to fail: the empty string and "{broken" do not parse, while the array and the quoted
  // string parse but are not objects.
  for (std::string content : {"", "[1,2]", "{broken", "\"text\""}) {
    SCOPED_TRACE(content);
    ParsedSession p;
    p.Session.SourceSessionID = "s1";
    dbwalk::Row row = MakeRow({{"id", Value::Text("m7")},
                               {"role", Value::Text("assistant")},
                               {"content", Value::Text(content)}});
    auto st = NormalizeMessage(p, row, ParseOptions{});
    // The error may be read only when there is one, so the test must stop here otherwise.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "parse conductor database message m7: invalid assistant content");
    // Checks the error's kind as well as its wording, since callers can tell malformed input from
    // other failures by it.
    EXPECT_TRUE(IsMalformed(st.error()));
  }
}

}  // namespace
}  // namespace strovia::parsers::conductor::internal
