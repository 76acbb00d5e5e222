/*
 * Checks the typed mapping from outside, by encoding and decoding small records and maps and
 * comparing exact text, member values and error sentinels. The record types each sit beside a
 * JsonFields table, which the record codec finds by argument-dependent lookup and walks in both
 * directions. Several tests decode twice into the same object on purpose, because a key missing
 * from the input leaves its member untouched. Expected strings are compared byte for byte, so
 * reordering a table or changing its options changes the results.
 */
#include "core/base/json/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace strovia::json {
namespace {

// A camelCase wire record: a redaction finding as the cloud receives it.
struct FindingRecord {
  std::string ID;
  std::string SessionID;
  std::string MessageID;
  // Empty here means nullopt, so with kOmitEmpty a sequence of 0 is still written.
  std::optional<int64_t> MessageSeq;
  std::string ChunkID;
  std::string RuleID;
  std::string Severity;
  int64_t SpanStart = 0;
  int64_t SpanEnd = 0;
  std::string Status;
  base::Time CreatedAt;
};

// The codec's static_assert compares this table with the aggregate's member count, 11 on both
// sides. A member added to the struct but not listed here, or named as left out, stops the build.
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
  std::vector<FindingRecord> Findings;             // always written, [] when empty
  std::vector<std::string> Messages;               // left out when empty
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

// The numeric members have different widths and signs so that each range check in the codecs can
// be reached, and Any and Raw contrast a parsed tree with kept bytes.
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
      Field{"any", &Untyped::Any},       Field{"raw", &Untyped::Raw},
      Field{"counts", &Untyped::Counts}, Field{"ratio", &Untyped::Ratio},
      Field{"small", &Untyped::Small},   Field{"tiny", &Untyped::Tiny},
      Field{"single", &Untyped::Single}, Field{"flag", &Untyped::Flag, kOmitEmpty},
  };
}

// The two keys differ only in case, so either one matches the other by folding; only the order of
// the lookup passes separates them.
struct TwoKeys {
  std::string Upper;
  std::string Lower;
};

constexpr auto JsonFields(const TwoKeys*) {
  return std::tuple{Field{"Name", &TwoKeys::Upper}, Field{"name", &TwoKeys::Lower}};
}

base::Time At(int64_t sec, int64_t nsec = 0) { return base::Time::Unix(sec, nsec); }

TEST(Record, DecodingPrefersTheExactKeyOverFoldedOnes) {
  TwoKeys k;
  // The exact pass covers the whole table before folding is tried. A single combined pass would
  // stop at "Name", index 0, and fill Upper.
  ASSERT_TRUE(Unmarshal(R"({"name":"lower"})", k).has_value());
  EXPECT_EQ(k.Lower, "lower");  // the exact match wins over the folded one
  EXPECT_EQ(k.Upper, "");
  // No key equals "NAME", so the folded pass runs and stops at index 0. Lower still holds "lower"
  // from the first decode.
  ASSERT_TRUE(Unmarshal(R"({"NAME":"folded"})", k).has_value());
  EXPECT_EQ(k.Upper, "folded");  // the first declared folded match
}

TEST(Record, NullLeavesScalarsAndClearsListsMapsAndOptionals) {
  FindingRecord f;
  f.ID = "keep";
  f.MessageSeq = 4;
  f.CreatedAt = At(100);
  // The record codec passes null on to each member's codec: those for strings and times return
  // without writing, while the one for optionals resets.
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
  // messageId is missing because it is empty and marked kOmitEmpty. createdAt has no such option,
  // so even the zero time is written.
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
  // All three lists are empty, yet each is written differently: Findings as [], Messages not at
  // all, and the disengaged Chunks as null.
  EXPECT_EQ(*Marshal(b), R"({"clientId":"c","redactionFindings":[],"chunks":null})");
  // An engaged optional hands over to the vector codec, which writes [] for no elements.
  b.Chunks = std::vector<std::string>{};
  b.Messages = {"m<"};
  EXPECT_EQ(*Marshal(b),
            R"({"clientId":"c","redactionFindings":[],"messages":["m\u003c"],"chunks":[]})");

  Batch back;
  ASSERT_TRUE(Unmarshal(R"({"chunks":[]})", back).has_value());
  ASSERT_TRUE(back.Chunks.has_value());
  EXPECT_TRUE(back.Chunks->empty());
  // "ID" reaches the "id" member through the folded pass, also inside list elements.
  ASSERT_TRUE(Unmarshal(R"({"redactionFindings":[{"id":"a"},{"ID":"b","messageSeq":7}]})", back)
                  .has_value());
  ASSERT_EQ(back.Findings.size(), 2u);
  EXPECT_EQ(back.Findings[1].ID, "b");
  EXPECT_EQ(back.Findings[1].MessageSeq, 7);
}

TEST(Record, UntypedMembersKeepTheirKindAndBytes) {
  // Keys out of order, the trailing zero in 1.50 and the spaces inside "raw" are there to show
  // which details survive decoding.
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
  // Object keys come out sorted, and the raw text is compacted on writing although the member kept
  // its spaces. flag is false and marked kOmitEmpty, so it is absent.
  EXPECT_EQ(*Marshal(u),
            R"({"any":{"a":null,"b":[1.50,"x"]},"raw":{"keep":[1,2]},"counts":{"a":1,"b":2},)"
            R"("ratio":0.25,"small":7,"tiny":-3,"single":1.5})");

  // 300 fits int64_t but exceeds int8_t's 127; 4294967296 is one above the uint32_t maximum; 1e39
  // fits a double but not a float, and 1e400 fits neither. The number 1 is not accepted as a bool.
  const std::string_view out_of_range[] = {R"({"tiny":300})",         R"({"small":-1})",
                                           R"({"small":4294967296})", R"({"single":1e39})",
                                           R"({"ratio":1e400})",      R"({"flag":1})"};
  for (std::string_view in : out_of_range) {
    Untyped v;
    base::Status st = Unmarshal(in, v);
    ASSERT_FALSE(st.has_value()) << in;
    // The error arrives wrapped with its field name, so this also checks that WrapField keeps
    // ErrType reachable.
    EXPECT_TRUE(base::Is(st.error(), ErrType)) << in;
  }
}
TEST(Record, EncodeFailuresSurface) {
  Untyped u;
  // JSON has no form for NaN. Encode returns nothing, so the error must travel through the writer
  // and come out of Marshal.
  u.Ratio = std::nan("");
  base::Result<std::string> r = Marshal(u);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedValue));
}

TEST(Record, IndentedRecordsFollowTheCanonicalLayout) {
  // The map sorts "a" before "b" whatever the initializer order, and an empty list stays on one
  // line.
  std::map<std::string, std::vector<int>> m{{"b", {}}, {"a", {1}}};
  EXPECT_EQ(*MarshalIndent(m), "{\n  \"a\": [\n    1\n  ],\n  \"b\": []\n}");
}

TEST(Record, ValueMembersViewTheDocument) {
  // The document is held here because the decoded Values are views into it. Unmarshal would not
  // do: its Document is local and gone once it returns.
  base::Result<Document> doc = Parse(R"({"type":"event_msg","payload":{ "n":1}})");
  ASSERT_TRUE(doc.has_value());
  std::map<std::string, Value> line;
  ASSERT_TRUE(DecodeValue(doc->root(), line).has_value());
  EXPECT_EQ(line.at("type").String(), "event_msg");
  EXPECT_EQ(line.at("payload").Find("n").AsInt64(), 1);
  // The raw text runs from brace to brace: the space before the opening brace is left out, the one
  // after it is kept.
  EXPECT_EQ(line.at("payload").RawText(), R"({ "n":1})");
}

}  // namespace
}  // namespace strovia::json
