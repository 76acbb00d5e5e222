/*
 * Pins how single database values, and the JSON held in them, become text, flags, integers, times,
 * ids and event types. The tables of inputs are run through one or a few helpers from internal.h
 * and compared with exact results, SCOPED_TRACE naming the input that failed. The tests share no
 * state and need no database, as rows are built in memory. One rule runs through them: null and
 * integers have no text.
 */
#include <gtest/gtest.h>

#include "core/parsers/dbwalk/dbwalk_testing.h"
#include "core/parsers/t3code/internal.h"

namespace strovia::parsers::t3code::internal {
namespace {

using dbwalk::Value;

// The three readings are independent: text keeps its blanks, the integer reading ignores them, and
// the flag reading accepts " TRUE " but not " 1". A non-zero number is true, so -2.9 gives true
// and -2.
TEST(T3CodeValues, StringBoolAndInteger) {
  struct Case {
    const char* label;
    Value v;
    std::string text;
    bool flag;
    std::optional<int64_t> integer;
  };
  const Case cases[] = {
      {"null", Value(), "", false, std::nullopt},
      {"text kept untrimmed", Value::Text(" 42 "), " 42 ", false, 42},
      {"text true any case", Value::Text(" TRUE "), " TRUE ", true, std::nullopt},
      {"text one", Value::Text("1"), "1", true, 1},
      {"text one with blanks is not a flag", Value::Text(" 1"), " 1", false, 1},
      {"text not a number", Value::Text("12abc"), "12abc", false, std::nullopt},
      {"bytes read as text", Value::Bytes("7"), "7", false, 7},
      {"integer has no text", Value::Int(5), "", true, 5},
      {"zero integer", Value::Int(0), "", false, 0},
      {"real truncated toward zero", Value::Float(-2.9), "", true, -2},
      {"boolean", Value::Bool(true), "", true, std::nullopt},
      {"kept JSON number parsed untrimmed", Value::RawJSON("1e999"), "1e999", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(stringValue(c.v), c.text);
    EXPECT_EQ(boolValue(c.v), c.flag);
    EXPECT_EQ(int64Value(c.v), c.integer);
  }
}

// Counts top-level elements, so [1, {"a": 2}] is 2. Input that is not exactly one array counts as
// 0 instead of failing, be it cut off or followed by a second array.
TEST(T3CodeValues, JSONArrayLength) {
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},        {"null", 0}, {" [1, {\"a\": 2}] ", 2}, {"[]", 0}, {"{\"a\":1}", 0},
      {"\"[1]\"", 0}, {"[1,", 0},  {"[1] [2]", 0},
  };
  for (const auto& [text, n] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(jsonArrayLength(Value::Text(text)), n);
  }
  EXPECT_EQ(jsonArrayLength(Value::Int(3)), 0);
}

// The result is an object whatever the input, so a caller can search it without a check. Text
// after the object spoils the whole: {"a":1} {} gives an empty one.
TEST(T3CodeValues, JSONObjectOrEmpty) {
  EXPECT_EQ(jsonObjectOrEmpty(Value::Text(" {\"a\": 1} ")).root().size(), 1u);
  for (const char* text : {"", "null", "[1]", "\"x\"", "{\"a\":1} {}", "{broken"}) {
    SCOPED_TRACE(text);
    json::Document doc = jsonObjectOrEmpty(Value::Text(text));
    EXPECT_TRUE(doc.root().IsObject());
    EXPECT_EQ(doc.root().size(), 0u);
  }
}

// An object's own keys are tried before the search descends. Matches are taken in byte order of
// the payload's keys, so "cmd" beats "command" ('m' sorts before 'o') although the call lists
// "command" first. A name counts only as a key, not as a string in an array.
TEST(T3CodeValues, FirstNestedString) {
  struct Case {
    const char* label;
    const char* payload;
    std::string want;
  };
  const Case cases[] = {
      {"outer level wins over a deeper match", R"({"input": {"command": "deep"}, "cmd": "top"})",
       "top"},
      {"keys in byte order, not the order of the names", R"({"command": "b", "cmd": "a"})", "a"},
      {"names match ignoring case", R"({"COMMAND": "ls"})", "ls"},
      {"blank and non-string values are passed over",
       R"({"cmd": "  ", "command": 3, "x": {"cmd": "y"}})", "y"},
      {"arrays searched in order",
       R"({"items": [{"other": 1}, {"command": "first"}, {"command": "second"}]})", "first"},
      {"nested objects by the byte order of their keys",
       R"({"b": {"command": "from b"}, "a": {"command": "from a"}})", "from a"},
      {"a later duplicate key wins", R"({"cmd": "old", "cmd": "new"})", "new"},
      {"kept untrimmed", R"({"cmd": " make "})", " make "},
      {"nothing found", R"({"other": ["command"]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = json::Parse(c.payload);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(firstNestedString(doc->root(), {"command", "cmd"}), c.want);
  }
}

// A search that called itself for each level would need some 5000 stack frames to reach the path
// at the bottom.
TEST(T3CodeValues, FirstNestedStringDeepNestingNeedsNoRecursion) {
  std::string payload;
  for (int i = 0; i < 5000; ++i) payload += "{\"a\":";
  payload += "{\"path\":\"x\"}";
  for (int i = 0; i < 5000; ++i) payload += "}";
  auto doc = json::Parse(payload);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(firstNestedString(doc->root(), {"path"}), "x");
}

TEST(T3CodeValues, Timestamps) {
  auto t =
      requiredTimestamp(Value::Text(" 2025-03-01T10:00:00.123456789+02:00 "), "thread created_at");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*base::FormatRFC3339Nano(*t), "2025-03-01T08:00:00.123456789Z");
  EXPECT_EQ(t->Offset(), 0);

  struct Bad {
    Value v;
    std::string message;
  };
  // Null, blank text and an integer are reported as missing; text that is there but lacks the T or
  // the zone is reported as not RFC3339.
  const Bad bad[] = {
      {Value(), "T3 Code thread created_at is required"},
      {Value::Text("  "), "T3 Code thread created_at is required"},
      {Value::Int(1700000000), "T3 Code thread created_at is required"},
      {Value::Text("2025-03-01 10:00:00Z"), "T3 Code thread created_at is not RFC3339"},
      {Value::Text("2025-03-01T10:00:00"), "T3 Code thread created_at is not RFC3339"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    auto r = requiredTimestamp(b.v, "thread created_at");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.message);
    EXPECT_TRUE(IsMalformed(r.error()));
  }

  // Here null succeeds with the zero time, while text that is no time still fails.
  auto none = optionalTimestamp(Value(), "message updated_at");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->IsZero());
  auto wrong = optionalTimestamp(Value::Text("yesterday"), "message updated_at");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "T3 Code message updated_at is not RFC3339");
  EXPECT_TRUE(IsMalformed(wrong.error()));

  // The zero time, and a time whose UTC year no record can carry, are no time.
  for (const char* text : {"0001-01-01T00:00:00Z", "9999-12-31T23:00:00-05:00"}) {
    SCOPED_TRACE(text);
    // 23:00 at -05:00 on the last day of 9999 is 04:00 on the first day of 10000 in UTC. The read
    // succeeds, so a caller has to test IsZero as well.
    auto r = requiredTimestamp(Value::Text(text), "thread created_at");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->IsZero());
  }
}

// Parts are trimmed, their inner blanks and colons become underscores, and colons join them. A
// blank part adds nothing, not even a separator.
TEST(T3CodeValues, StableIDAndMetadata) {
  EXPECT_EQ(stableID({"t3_code", " thread one:two "}), "t3_code:thread_one_two");
  EXPECT_EQ(stableID({"t3_code", "  "}), "t3_code");
  EXPECT_EQ(stableID({"t3_code", "a", "message", "", "m 1"}), "t3_code:a:message:m_1");

  dbwalk::Row row = dbwalk::testing::MakeRow({{"title", Value::Text("  My project ")},
                                              {"blank", Value::Text("   ")},
                                              {"number", Value::Int(4)}});
  schema::StringMap m;
  // Copying trims the text and skips a value without any, so the blank, the integer and the absent
  // column leave no key.
  copyMetadata(m, row, "title", "t");
  copyMetadata(m, row, "blank", "b");
  copyMetadata(m, row, "number", "n");
  copyMetadata(m, row, "absent", "a");
  EXPECT_EQ(m, (schema::StringMap{{"t", "My project"}}));
}

// An error tone outranks the kind: tool.started is an error with tone "error" but a tool call with
// "info". A failure word also counts in the middle of a kind. An empty result means no event.
TEST(T3CodeValues, ActivityEventTypes) {
  struct Case {
    const char* kind;
    const char* tone;
    std::string_view type;
  };
  const Case cases[] = {
      {"tool.started", "error", "error"},
      {"anything", "error", "error"},
      {"tool.call.failed.late", "info", "error"},
      {"runtime.error", "", "error"},
      {"tool.denied", "", "error"},
      {"tool.started", "info", "tool_call"},
      {"approval.requested", "", "tool_call"},
      {"tool.completed", "", "tool_result"},
      {"approval.resolved", "", "tool_result"},
      {"task.completed", "", "summary"},
      {"runtime.warning", "", "summary"},
      {"turn.plan.updated", "", "summary"},
      {"checkpoint.captured", "", "summary"},
      {"context-compaction", "", "compaction"},
      {"tool.progress", "info", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(activityEventType(c.kind, c.tone), c.type);
  }
}

}  // namespace
}  // namespace strovia::parsers::t3code::internal
