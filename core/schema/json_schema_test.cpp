/*
 * Fixes the JSON form of the schema records from both sides: the exact text Marshal writes, and
 * what Unmarshal accepts, refuses and reports. Most tests use Session or Message, while TextSpan,
 * with its two integers, serves for strict decoding and indented layout. Error messages are
 * compared in full where they could carry text from the input.
 */
#include "core/schema/json_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strovia::json {
namespace {

base::Time At(int64_t sec, int64_t nsec = 0) { return base::Time::Unix(sec, nsec); }

TEST(SchemaJSON, SessionIsWrittenWithFieldNamesInDeclarationOrder) {
  schema::Session s;
  s.ID = "s1";
  s.SourceType = "codex";
  s.Title = "a<b";
  // Half a second is given as 500000000 nanoseconds and written as ".5", without trailing zeros.
  s.StartedAt = At(1767348000, 500000000);
  // The same second as StartedAt, two hours east: 10:00 UTC is written as 12:00 with "+02:00".
  s.UpdatedAt = At(1767348000).WithOffset(7200);
  s.MessageCount = 2;
  s.Metadata = {{"z", "1"}, {"a", "&"}};
  EXPECT_EQ(
      *Marshal(s),
      R"({"ID":"s1","SourceType":"codex","SourceSessionID":"","AccountHint":"","MachineID":"",)"
      R"("ProjectPath":"","RepoRemote":"","Branch":"","Title":"a\u003cb","Status":"",)"
      R"("StartedAt":"2026-01-02T10:00:00.5Z","UpdatedAt":"2026-01-02T12:00:00+02:00",)"
      R"("MessageCount":2,"EventCount":0,"ContentHash":"","Metadata":{"a":"\u0026","z":"1"}})");

  schema::Session back;
  ASSERT_TRUE(Unmarshal(*Marshal(s), back).has_value());
  EXPECT_EQ(back.ID, "s1");
  EXPECT_EQ(back.Title, "a<b");
  EXPECT_EQ(back.StartedAt, s.StartedAt);
  EXPECT_EQ(back.UpdatedAt.Offset(), 7200);
  EXPECT_EQ(back.MessageCount, 2);
  EXPECT_EQ(back.Metadata, s.Metadata);
}

TEST(SchemaJSON, EmptyMetadataAndZeroTimeInTheCanonicalForm) {
  schema::Message m;
  m.ID = "m1";
  m.Seq = 3;
  EXPECT_EQ(
      *Marshal(m),
      R"({"ID":"m1","SessionID":"","Seq":3,"Role":"","Text":"","CreatedAt":"0001-01-01T00:00:00Z",)"
      R"("Metadata":null})");
  schema::Message back;
  // Filled beforehand so that the test shows null clearing a map that already has entries, not
  // just leaving an empty one alone.
  back.Metadata = {{"stale", "x"}};
  ASSERT_TRUE(Unmarshal(*Marshal(m), back).has_value());
  EXPECT_TRUE(back.CreatedAt.IsZero());
  EXPECT_TRUE(back.Metadata.empty());
}

TEST(SchemaJSON, DecodingMatchesKeysWithoutRegardToCase) {
  schema::Session s;
  // The unknown key holds a nested array and object, which the decoder must step over as a whole.
  ASSERT_TRUE(Unmarshal(R"({"id":"x","sourcetype":"pi","MESSAGECOUNT":4,"unknown":[1,{"a":2}]})", s)
                  .has_value());
  EXPECT_EQ(s.ID, "x");
  EXPECT_EQ(s.SourceType, "pi");
  EXPECT_EQ(s.MessageCount, 4);

  schema::Message m;
  ASSERT_TRUE(Unmarshal(R"({"ID":"a","id":"b"})", m).has_value());
  EXPECT_EQ(m.ID, "b");  // a later duplicate wins
}

// SECRET stands for user text that must not reach an error message. The message gives the field,
// the two types and the position of the value, counted from 1: in {"Seq":"SECRET"} the opening
// quote of the value is byte 8.
TEST(SchemaJSON, WrongTypesFailWithoutQuotingInput) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"Seq":"SECRET"})",
       R"(decode field "Seq": cannot decode JSON string into int at byte 8)"},
      {R"({"Seq":1.5})", R"(decode field "Seq": cannot decode JSON number into int at byte 8)"},
      {R"({"Text":12})", R"(decode field "Text": cannot decode JSON number into string at byte 9)"},
      {R"({"Metadata":{"k":1}})",
       R"(decode field "Metadata": cannot decode JSON number into string at byte 18)"},
      {R"({"Metadata":["SECRET"]})",
       R"(decode field "Metadata": cannot decode JSON array into object at byte 13)"},
      {R"(["SECRET"])", "cannot decode JSON array into object at byte 1"},
      {R"({"CreatedAt":5})",
       R"(decode field "CreatedAt": cannot decode JSON number into time at byte 14)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    schema::Message m;
    base::Status st = Unmarshal(c.input, m);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrType));
    EXPECT_EQ(st.error().message(), c.message);
  }
  schema::Message m;
  // The JSON type is right this time and the text is not a time, which gives a different message
  // but still no input.
  base::Status bad_time = Unmarshal(R"({"CreatedAt":"SECRET"})", m);
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_EQ(bad_time.error().message(),
            R"(decode field "CreatedAt": invalid RFC 3339 time at byte 14)");
}

TEST(SchemaJSON, SyntaxErrorsComeFromTheReader) {
  schema::Message m;
  EXPECT_TRUE(IsIncompleteJSON(Unmarshal(R"({"ID":)", m).error()));
  // The stray x is the ninth byte. Its syntax error is the one reported, although 1 is also the
  // wrong type for ID.
  EXPECT_EQ(SyntaxErrorOffset(Unmarshal(R"({"ID":1}x)", m).error()), 9);
}

TEST(SchemaJSON, StrictModeRefusesUnknownKeys) {
  schema::TextSpan span;
  EXPECT_TRUE(Unmarshal(R"({"Start":1,"Extra":2})", span).has_value());
  base::Status st = Unmarshal(R"({"Start":1,"SECRET":2})", span, DecodeOptions{.strict = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrUnknownField));
  EXPECT_THAT(st.error().message(), testing::Not(testing::HasSubstr("SECRET")));
  // Strict mode still ignores the case of keys; it refuses only those that match no field.
  EXPECT_TRUE(Unmarshal(R"({"start":1,"END":2})", span, DecodeOptions{.strict = true}).has_value());
  EXPECT_EQ(span.End, 2);
}
TEST(SchemaJSON, EncodeFailuresSurface) {
  schema::Message m;
  // RFC 3339 has four digits for the year, so the year 10000 cannot be written and Marshal has to
  // fail.
  m.CreatedAt = base::Time::FromCivil({10000, 1, 1, 0, 0, 0, 0}, 0);
  EXPECT_FALSE(Marshal(m).has_value());
}

TEST(SchemaJSON, IndentedRecordsFollowTheCanonicalLayout) {
  schema::TextSpan span{1, 2};
  EXPECT_EQ(*MarshalIndent(span), "{\n  \"Start\": 1,\n  \"End\": 2\n}");
}

}  // namespace
}  // namespace strovia::json
