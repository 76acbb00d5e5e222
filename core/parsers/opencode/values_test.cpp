/*
 * Pins the reading rules with tables that run each input through the readers and compare text,
 * integer, flag or time. JSON inputs are wrapped by JV and times are rendered by RFC, so
 * expectations can be written as plain strings. Later tests cover ids and lists, then decoding of
 * row data, where errors are checked both by message and by identity with ErrMultipleJSONValues.
 * The last one follows a decoded message into its embedded parts.
 */
#include "core/parsers/opencode/values.h"

#include <gtest/gtest.h>

#include "core/base/text.h"

namespace strovia::parsers::opencode {
namespace {

// The member "v" of a one-member JSON object, kept alive with its document.
struct JV {
  // Wrapping the input as a member lets scalars, null and lists all be fetched the same way,
  // through Find.
  explicit JV(std::string_view json) {
    auto parsed = json::Parse("{\"v\":" + std::string(json) + "}");
    EXPECT_TRUE(parsed.has_value()) << json;
    doc = std::move(*parsed);
  }
  json::Value v() const { return doc.root().Find("v"); }
  json::Document doc;
};

// The word "zero" stands for the unset time, so a table can expect it next to real dates.
std::string RFC(const base::Time& t) {
  if (t.IsZero()) return "zero";
  return *base::FormatRFC3339Nano(t);
}

TEST(ValuesTest, JSONReaders) {
  struct Case {
    std::string_view json;
    std::string text;
    int64_t integer;
    bool flag;
  };
  // The columns are independent readings of one value. "-0" is integer 0 but a true flag, because
  // the flag compares the literal with "0"; the string "true" has a text while the boolean true
  // has none; twenty nines saturate instead of giving 0.
  const Case cases[] = {
      {R"("  hi ")", "hi", 0, false},
      {R"(" 42 ")", "42", 42, false},
      {R"("+7")", "+7", 7, false},
      {R"("12abc")", "12abc", 0, false},
      {R"("true")", "true", 0, true},
      {R"(" T ")", "T", 0, true},
      {R"("yes")", "yes", 0, false},
      {R"("1")", "1", 1, true},
      {"0", "0", 0, false},
      {"-0", "-0", 0, true},
      {"0.0", "0.0", 0, true},
      {"1.5", "1.5", 0, true},
      {"1e3", "1e3", 0, true},
      {"99999999999999999999", "99999999999999999999", INT64_MAX, true},
      {"-99999999999999999999", "-99999999999999999999", INT64_MIN, true},
      {"true", "", 0, true},
      {"false", "", 0, false},
      {"null", "", 0, false},
      {"[1]", "", 0, false},
      {R"({"a":1})", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JV j(c.json);
    EXPECT_EQ(stringValue(j.v()), c.text);
    EXPECT_EQ(int64Value(j.v()), c.integer);
    EXPECT_EQ(boolValue(j.v()), c.flag);
  }
  // Absent values read like null.
  EXPECT_EQ(stringValue(json::Value()), "");
  EXPECT_FALSE(boolValue(json::Value()));
}

TEST(ValuesTest, DatabaseReaders) {
  struct Case {
    std::string name;
    dbwalk::Value value;
    std::string text;
    int64_t integer;
    bool flag;
  };
  // The blob " 1 " reads as integer 1 but as a false flag, unlike a text. -2.9 gives -2, toward
  // zero and not down to -3, and a boolean has no integer reading.
  const Case cases[] = {
      {"null", dbwalk::Value(), "", 0, false},
      {"text", dbwalk::Value::Text(" 12 "), "12", 12, false},
      {"text true", dbwalk::Value::Text("True"), "True", 0, true},
      {"blob", dbwalk::Value::Bytes(" 1 "), "1", 1, false},
      {"integer", dbwalk::Value::Int(3), "", 3, true},
      {"zero", dbwalk::Value::Int(0), "", 0, false},
      {"real", dbwalk::Value::Float(-2.9), "", -2, true},
      {"huge real", dbwalk::Value::Float(1e300), "", INT64_MAX, true},
      {"bool", dbwalk::Value::Bool(true), "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stringValue(c.value), c.text);
    EXPECT_EQ(int64Value(c.value), c.integer);
    EXPECT_EQ(boolValue(c.value), c.flag);
  }
}

TEST(ValuesTest, Timestamps) {
  struct Case {
    std::string_view json;
    std::string want;
  };
  // Both edges of the year range are covered: 253402300799999 is the last millisecond of year 9999
  // and one more is unknown. The offset case moves 03:04 at +02:00 back to 01:04 UTC.
  // 1700000000000.9 is zero because a JSON literal with a fraction is no decimal integer.
  const Case cases[] = {
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {R"("1700000000500")", "2023-11-14T22:13:20.5Z"},
      {R"("2024-01-02T03:04:05.5+02:00")", "2024-01-02T01:04:05.5Z"},
      {R"("2024-01-02T03:04:05Z")", "2024-01-02T03:04:05Z"},
      {"-5", "zero"},
      {"0", "zero"},
      {R"("soon")", "zero"},
      {"1700000000000.9", "zero"},
      // OpenCode writes up to the int64 maximum: far outside years 1..9999.
      {"9223372036854775807", "zero"},
      {"253402300800000", "zero"},  // 10000-01-01
      {"253402300799999", "9999-12-31T23:59:59.999Z"},
      {"null", "zero"},
      {R"({"a":1})", "zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The temporary JV, and with it the document, lives until the end of the full expression, so
    // the value is still valid while it is read.
    EXPECT_EQ(RFC(timestampValue(JV(c.json).v())), c.want);
  }
  // A database real is truncated to milliseconds, where the JSON literal with a fraction above
  // gives zero.
  EXPECT_EQ(RFC(timestampValue(dbwalk::Value::Float(1700000000000.7))), "2023-11-14T22:13:20Z");
  EXPECT_EQ(RFC(timestampValue(dbwalk::Value::Int(INT64_MAX))), "zero");
  // An hour east of UTC puts this instant at 23:00 on the last day of year 0, outside the range
  // once converted.
  EXPECT_EQ(RFC(timestampValue(dbwalk::Value::Text("0001-01-01T00:00:00+01:00"))), "zero");

  JV nested(R"({"time":{"created":1700000000000,"flat":5},"list":[1]})");
  EXPECT_EQ(RFC(nestedTimestamp(nested.v(), {"time", "created"})), "2023-11-14T22:13:20Z");
  // "flat" holds the number 5, so the step to "deeper" has no object to look in.
  EXPECT_EQ(RFC(nestedTimestamp(nested.v(), {"time", "flat", "deeper"})), "zero");
  EXPECT_EQ(RFC(nestedTimestamp(nested.v(), {"missing", "created"})), "zero");
  EXPECT_EQ(RFC(nestedTimestamp(json::Value(), {"time"})), "zero");
}

TEST(ValuesTest, EarlierAndLater) {
  base::Time zero;
  base::Time a = base::Time::UnixMilli(1000);
  base::Time b = base::Time::UnixMilli(2000);
  EXPECT_EQ(earlier(zero, a), a);
  EXPECT_EQ(earlier(a, zero), a);
  EXPECT_EQ(earlier(b, a), a);
  EXPECT_EQ(earlier(a, b), a);
  EXPECT_EQ(later(a, b), b);
  EXPECT_EQ(later(b, a), b);
  EXPECT_EQ(later(a, zero), a);
  EXPECT_EQ(later(zero, a), a);

  // The second message keeps its default, unset time, so both folds must pass over it.
  std::vector<schema::Message> messages(2);
  messages[0].CreatedAt = b;
  std::vector<schema::Event> events(1);
  events[0].At = a;
  EXPECT_EQ(earliestTimestamp(messages, events), a);
  EXPECT_EQ(latestTimestamp(zero, messages, events), b);
  // A start later than every message and event is kept.
  EXPECT_EQ(latestTimestamp(base::Time::UnixMilli(5000), messages, events),
            base::Time::UnixMilli(5000));
}

TEST(ValuesTest, StableID) {
  EXPECT_EQ(stableID({"opencode", " ses 1:a "}), "opencode:ses_1_a");
  EXPECT_EQ(stableID({"opencode", "a:b c"}), "opencode:a_b_c");
  // Blank parts vanish together with their separators, leaving no leading ":".
  EXPECT_EQ(stableID({"", "  ", "x"}), "x");
  EXPECT_EQ(stableID({"opencode", "Ses_Upper"}), "opencode:Ses_Upper");
  // A part made only of ":" is not blank: it turns into "_" and keeps its place.
  EXPECT_EQ(stableID(std::vector<std::string>{"a", ":", "b"}), "a:_:b");
}

TEST(ValuesTest, StringArrayAndSort) {
  JV j(R"([" a ", 1, "", null, {"x":1}, "b"])");
  // The number joins as its literal text; the empty string, null and the object leave no gap.
  EXPECT_EQ(stringArray(j.v()), (std::vector<std::string>{"a", "1", "b"}));
  EXPECT_TRUE(stringArray(JV(R"("a")").v()).empty());
  std::vector<std::string> list{"b", "B", "a"};
  sortStrings(list);
  // Byte order puts "B" (66) before "a" (97).
  EXPECT_EQ(list, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(ValuesTest, JSONObjectOfData) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: success
  };
  // The order of checks shows in "null {}" and "1 2": the first value's kind is reported before
  // the second value is noticed. The cut-off object reaches the parser whole and fails there.
  const Case cases[] = {
      {R"({"role":"user"})", ""},
      {"  {\"a\": 1}  \n", ""},
      {"", "empty JSON object"},
      {"   ", "empty JSON object"},
      {"null", "expected JSON object"},
      {"{}{}", "multiple JSON values"},
      {"{} {\"a\":1}", "multiple JSON values"},
      {"[1,2]", "cannot decode JSON array into an object"},
      {"null {}", "expected JSON object"},
      {"1 2", "cannot decode JSON number into an object"},
      {"\"text\"", "cannot decode JSON string into an object"},
      {"{\"a\":", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto data = jsonObjectText(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(data.has_value()) << data.error().message();
      EXPECT_TRUE(data->object.IsObject());
    } else {
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error().message(), c.error);
      // A second value is recognised by identity, not by its words.
      EXPECT_EQ(base::Is(data.error(), ErrMultipleJSONValues), c.error == "multiple JSON values");
    }
  }
  // Trailing garbage that is no second value is the reader's syntax error.
  auto garbage = jsonObjectText("{} }");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(base::HasPrefix(garbage.error().message(), "syntax error"));

  // Numbers keep their literal text.
  auto data = jsonObject(dbwalk::Value::Text(R"({"n": 1.50})"));
  ASSERT_TRUE(data.has_value());
  // The trailing zero would be lost if the number went through a double.
  EXPECT_EQ(stringValue(data->object.Find("n")), "1.50");
}

TEST(ValuesTest, TrailingCheckMarksASecondValueWhateverItsWords) {
  struct Case {
    std::string_view text;
    std::string_view message;  // the words the caller gives a second value
    bool ok;
    bool multiple;  // the failure unwraps to ErrMultipleJSONValues
  };
  // The last case passes the same words as checkTrailingJSON's own fallback error, so a comparison
  // by message could not tell the two failures apart.
  const Case cases[] = {
      {"{}", "second", true, false},
      {"{}  \n", "second", true, false},
      {"{} {}", "second", false, true},
      {"{} [1]", "payload contains multiple JSON values", false, true},
      // Garbage after the value is the reader's account, even when a caller
      // chose words that match what the reader might say.
      {"{} }", "second", false, false},
      {"{} x", "invalid character after top-level value", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Must remain a view into c.text, since checkTrailingJSON finds the end of the first value by
    // pointer difference.
    std::string_view first = firstJSONValue(c.text);
    base::Status st = checkTrailingJSON(c.text, first, c.message);
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(base::Is(st.error(), ErrMultipleJSONValues), c.multiple) << st.error().message();
    if (c.multiple) {
      // The caller's words are the entire message; the sentinel's own text is not appended.
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

TEST(ValuesTest, EmbeddedParts) {
  sourceMessage m;
  m.id = "m1";
  m.sessionID = "s1";
  m.createdAt = base::Time::UnixMilli(1000);
  // Positions 0 to 3: no id, not an object, an own id, a blank id. The skipped string still
  // counts, so the last part is numbered 0003 although it is the third returned.
  m.data = *jsonObjectText(R"({"parts":[{"type":"text"},"skip",{"id":"p9"},{"id":" "}]})");
  std::vector<sourcePart> parts = embeddedParts(m);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].id, "m1-embedded-0000");
  EXPECT_EQ(parts[1].id, "p9");
  EXPECT_EQ(parts[2].id, "m1-embedded-0003");
  EXPECT_EQ(parts[0].messageID, "m1");
  EXPECT_EQ(parts[0].sessionID, "s1");
  EXPECT_EQ(parts[0].createdAt, m.createdAt);
  EXPECT_EQ(stringValue(parts[0].data.object.Find("type")), "text");

  sourceMessage no_list;
  no_list.id = "m2";
  no_list.data = *jsonObjectText(R"({"parts":"x"})");
  // A "parts" member that is no list gives no parts and no error.
  EXPECT_TRUE(embeddedParts(no_list).empty());
}

}  // namespace
}  // namespace strovia::parsers::opencode
