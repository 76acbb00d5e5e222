#include "core/base/json/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/json/json_schema.h"

namespace strovia::json {
namespace {

// A camelCase wire record: a redaction finding as the cloud receives it.
struct FindingRecord {
  std::string ID;
  std::string SessionID;
  std::string MessageID;
  std::optional<int64_t> MessageSeq;
  std::string ChunkID;
  std::string RuleID;
  std::string Severity;
  int64_t SpanStart = 0;
  int64_t SpanEnd = 0;
  std::string Status;
  base::Time CreatedAt;
};

constexpr auto JsonFields(const FindingRecord*) {
  using F = FindingRecord;
  return std::tuple{
      Field{"id", &F::ID},
      Field{"sessionId", &F::SessionID},
      Field{"messageId", &F::MessageID, kOmitEmpty},
      Field{"messageSeq", &F::MessageSeq, kOmitEmpty},
      Field{"chunkId", &F::ChunkID, kOmitEmpty},
      Field{"ruleId", &F::RuleID},
      Field{"severity", &F::Severity},
      Field{"spanStart", &F::SpanStart},
      Field{"spanEnd", &F::SpanEnd},
      Field{"status", &F::Status},
      Field{"createdAt", &F::CreatedAt},
  };
}

struct Batch {
  std::string ClientID;
  std::vector<FindingRecord> Findings;              // always written, [] when empty
  std::vector<std::string> Messages;                // left out when empty
  std::optional<std::vector<std::string>> Chunks;  // absent writes null
};

constexpr auto JsonFields(const Batch*) {
  return std::tuple{
      Field{"clientId", &Batch::ClientID},
      Field{"redactionFindings", &Batch::Findings},
      Field{"messages", &Batch::Messages, kOmitEmpty},
      Field{"chunks", &Batch::Chunks},
  };
}

struct Untyped {
  Node Any;
  RawJSON Raw;
  std::map<std::string, int32_t> Counts;
  double Ratio = 0;
  uint32_t Small = 0;
  int8_t Tiny = 0;
  float Single = 0;
  bool Flag = false;
};

constexpr auto JsonFields(const Untyped*) {
  return std::tuple{
      Field{"any", &Untyped::Any},     Field{"raw", &Untyped::Raw},       Field{"counts", &Untyped::Counts},
      Field{"ratio", &Untyped::Ratio}, Field{"small", &Untyped::Small},   Field{"tiny", &Untyped::Tiny},
      Field{"single", &Untyped::Single}, Field{"flag", &Untyped::Flag, kOmitEmpty},
  };
}

struct TwoKeys {
  std::string Upper;
  std::string Lower;
};

constexpr auto JsonFields(const TwoKeys*) {
  return std::tuple{Field{"Name", &TwoKeys::Upper}, Field{"name", &TwoKeys::Lower}};
}

base::Time At(int64_t sec, int64_t nsec = 0) { return base::Time::Unix(sec, nsec); }

TEST(Record, SessionIsWrittenWithFieldNamesInDeclarationOrder) {
  schema::Session s;
  s.ID = "s1";
  s.SourceType = "codex";
  s.Title = "a<b";
  s.StartedAt = At(1767348000, 500000000);
  s.UpdatedAt = At(1767348000).WithOffset(7200);
  s.MessageCount = 2;
  s.Metadata = {{"z", "1"}, {"a", "&"}};
  EXPECT_EQ(*Marshal(s),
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

TEST(Record, EmptyMetadataAndZeroTimeInTheCanonicalForm) {
  schema::Message m;
  m.ID = "m1";
  m.Seq = 3;
  EXPECT_EQ(*Marshal(m),
            R"({"ID":"m1","SessionID":"","Seq":3,"Role":"","Text":"","CreatedAt":"0001-01-01T00:00:00Z",)"
            R"("Metadata":null})");
  schema::Message back;
  back.Metadata = {{"stale", "x"}};
  ASSERT_TRUE(Unmarshal(*Marshal(m), back).has_value());
  EXPECT_TRUE(back.CreatedAt.IsZero());
  EXPECT_TRUE(back.Metadata.empty());
}

TEST(Record, DecodingMatchesKeysWithoutRegardToCase) {
  schema::Session s;
  ASSERT_TRUE(Unmarshal(R"({"id":"x","sourcetype":"pi","MESSAGECOUNT":4,"unknown":[1,{"a":2}]})", s).has_value());
  EXPECT_EQ(s.ID, "x");
  EXPECT_EQ(s.SourceType, "pi");
  EXPECT_EQ(s.MessageCount, 4);

  TwoKeys k;
  ASSERT_TRUE(Unmarshal(R"({"name":"lower"})", k).has_value());
  EXPECT_EQ(k.Lower, "lower");  // the exact match wins over the folded one
  EXPECT_EQ(k.Upper, "");
  ASSERT_TRUE(Unmarshal(R"({"NAME":"folded"})", k).has_value());
  EXPECT_EQ(k.Upper, "folded");  // the first declared folded match

  schema::Message m;
  ASSERT_TRUE(Unmarshal(R"({"ID":"a","id":"b"})", m).has_value());
  EXPECT_EQ(m.ID, "b");  // a later duplicate wins
}

TEST(Record, WrongTypesFailWithoutQuotingInput) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"Seq":"SECRET"})", R"(decode field "Seq": cannot decode JSON string into int at byte 8)"},
      {R"({"Seq":1.5})", R"(decode field "Seq": cannot decode JSON number into int at byte 8)"},
      {R"({"Text":12})", R"(decode field "Text": cannot decode JSON number into string at byte 9)"},
      {R"({"Metadata":{"k":1}})", R"(decode field "Metadata": cannot decode JSON number into string at byte 18)"},
      {R"({"Metadata":["SECRET"]})", R"(decode field "Metadata": cannot decode JSON array into object at byte 13)"},
      {R"(["SECRET"])", "cannot decode JSON array into object at byte 1"},
      {R"({"CreatedAt":5})", R"(decode field "CreatedAt": cannot decode JSON number into time at byte 14)"},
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
  base::Status bad_time = Unmarshal(R"({"CreatedAt":"SECRET"})", m);
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_EQ(bad_time.error().message(), R"(decode field "CreatedAt": invalid RFC 3339 time at byte 14)");
}

TEST(Record, SyntaxErrorsComeFromTheReader) {
  schema::Message m;
  EXPECT_TRUE(IsIncompleteJSON(Unmarshal(R"({"ID":)", m).error()));
  EXPECT_EQ(SyntaxErrorOffset(Unmarshal(R"({"ID":1}x)", m).error()), 9);
}

TEST(Record, StrictModeRefusesUnknownKeys) {
  schema::TextSpan span;
  EXPECT_TRUE(Unmarshal(R"({"Start":1,"Extra":2})", span).has_value());
  base::Status st = Unmarshal(R"({"Start":1,"SECRET":2})", span, DecodeOptions{.strict = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrUnknownField));
  EXPECT_THAT(st.error().message(), testing::Not(testing::HasSubstr("SECRET")));
  EXPECT_TRUE(Unmarshal(R"({"start":1,"END":2})", span, DecodeOptions{.strict = true}).has_value());
  EXPECT_EQ(span.End, 2);
}

TEST(Record, NullLeavesScalarsAndClearsListsMapsAndOptionals) {
  FindingRecord f;
  f.ID = "keep";
  f.MessageSeq = 4;
  f.CreatedAt = At(100);
  ASSERT_TRUE(Unmarshal(R"({"id":null,"messageSeq":null,"createdAt":null})", f).has_value());
  EXPECT_EQ(f.ID, "keep");
  EXPECT_EQ(f.MessageSeq, std::nullopt);
  EXPECT_EQ(f.CreatedAt, At(100));

  Batch b;
  b.Messages = {"x"};
  b.Chunks = std::vector<std::string>{"y"};
  ASSERT_TRUE(Unmarshal(R"({"messages":null,"chunks":null})", b).has_value());
  EXPECT_TRUE(b.Messages.empty());
  EXPECT_EQ(b.Chunks, std::nullopt);
}

TEST(Record, WireRecordOmitsEmptyMembersAndKeepsZeroOptionals) {
  FindingRecord f;
  f.ID = "f1";
  f.SessionID = "s1";
  f.MessageSeq = 0;
  f.ChunkID = "c1";
  f.RuleID = "r";
  f.Severity = "high";
  f.SpanStart = 1;
  f.SpanEnd = 5;
  f.Status = "detected";
  const std::string want =
      R"({"id":"f1","sessionId":"s1","messageSeq":0,"chunkId":"c1","ruleId":"r","severity":"high",)"
      R"("spanStart":1,"spanEnd":5,"status":"detected","createdAt":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(*Marshal(f), want);

  FindingRecord back;
  ASSERT_TRUE(Unmarshal(want, back).has_value());
  EXPECT_EQ(back.MessageSeq, 0);
  EXPECT_EQ(*Marshal(back), want);

  f.MessageSeq.reset();
  f.ChunkID.clear();
  EXPECT_THAT(*Marshal(f), testing::Not(testing::HasSubstr("messageSeq")));
  EXPECT_THAT(*Marshal(f), testing::Not(testing::HasSubstr("chunkId")));
}

TEST(Record, AbsentAndEmptyListsStayDistinct) {
  Batch b;
  b.ClientID = "c";
  EXPECT_EQ(*Marshal(b), R"({"clientId":"c","redactionFindings":[],"chunks":null})");
  b.Chunks = std::vector<std::string>{};
  b.Messages = {"m<"};
  EXPECT_EQ(*Marshal(b), R"({"clientId":"c","redactionFindings":[],"messages":["m\u003c"],"chunks":[]})");

  Batch back;
  ASSERT_TRUE(Unmarshal(R"({"chunks":[]})", back).has_value());
  ASSERT_TRUE(back.Chunks.has_value());
  EXPECT_TRUE(back.Chunks->empty());
  ASSERT_TRUE(Unmarshal(R"({"redactionFindings":[{"id":"a"},{"ID":"b","messageSeq":7}]})", back).has_value());
  ASSERT_EQ(back.Findings.size(), 2u);
  EXPECT_EQ(back.Findings[1].ID, "b");
  EXPECT_EQ(back.Findings[1].MessageSeq, 7);
}

TEST(Record, UntypedMembersKeepTheirKindAndBytes) {
  const std::string text =
      R"({"any":{"b":[1.50,"x"],"a":null},"raw":{ "keep" : [1, 2] },"counts":{"b":2,"a":1},)"
      R"("ratio":0.25,"small":7,"tiny":-3,"single":1.5})";
  Untyped u;
  ASSERT_TRUE(Unmarshal(text, u).has_value());
  EXPECT_EQ(u.Any.kind(), Kind::kObject);
  EXPECT_EQ(u.Any.Find("b")->elements()[0].text(), "1.50");
  EXPECT_EQ(u.Raw.text, R"({ "keep" : [1, 2] })");
  EXPECT_EQ(u.Counts.at("a"), 1);
  EXPECT_EQ(u.Ratio, 0.25);
  EXPECT_EQ(u.Small, 7u);
  EXPECT_EQ(u.Tiny, -3);
  EXPECT_EQ(u.Single, 1.5f);
  EXPECT_EQ(*Marshal(u),
            R"({"any":{"a":null,"b":[1.50,"x"]},"raw":{"keep":[1,2]},"counts":{"a":1,"b":2},)"
            R"("ratio":0.25,"small":7,"tiny":-3,"single":1.5})");

  const std::string_view out_of_range[] = {R"({"tiny":300})", R"({"small":-1})", R"({"small":4294967296})",
                                           R"({"single":1e39})", R"({"ratio":1e400})", R"({"flag":1})"};
  for (std::string_view in : out_of_range) {
    Untyped v;
    base::Status st = Unmarshal(in, v);
    ASSERT_FALSE(st.has_value()) << in;
    EXPECT_TRUE(base::Is(st.error(), ErrType)) << in;
  }
}

TEST(Record, EncodeFailuresSurface) {
  schema::Message m;
  m.CreatedAt = base::Time::FromCivil({10000, 1, 1, 0, 0, 0, 0}, 0);
  EXPECT_FALSE(Marshal(m).has_value());

  Untyped u;
  u.Ratio = std::nan("");
  base::Result<std::string> r = Marshal(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedValue));
}

TEST(Record, IndentedRecordsFollowTheCanonicalLayout) {
  schema::TextSpan span{1, 2};
  EXPECT_EQ(*MarshalIndent(span), "{\n  \"Start\": 1,\n  \"End\": 2\n}");
  std::map<std::string, std::vector<int>> m{{"b", {}}, {"a", {1}}};
  EXPECT_EQ(*MarshalIndent(m), "{\n  \"a\": [\n    1\n  ],\n  \"b\": []\n}");
}

TEST(Record, ValueMembersViewTheDocument) {
  base::Result<Document> doc = Parse(R"({"type":"event_msg","payload":{ "n":1}})");
  ASSERT_TRUE(doc.has_value());
  std::map<std::string, Value> line;
  ASSERT_TRUE(DecodeValue(doc->root(), line).has_value());
  EXPECT_EQ(line.at("type").String(), "event_msg");
  EXPECT_EQ(line.at("payload").Find("n").AsInt64(), 1);
  EXPECT_EQ(line.at("payload").RawText(), R"({ "n":1})");
}

}  // namespace
}  // namespace strovia::json
