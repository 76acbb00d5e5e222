#include "core/store/sqlite/codec.h"

#include <gtest/gtest.h>

namespace strovia::sqlite::internal {
namespace {

TEST(CodecTest, TimeIsFixedWidthUTC) {
  base::Time plus2 = base::Time::FromCivil({2026, 1, 2, 12, 0, 0, 500000000}, 2 * 3600);
  EXPECT_EQ(EncodeTime(plus2), "2026-01-02T10:00:00.500000000Z");
  EXPECT_EQ(EncodeTime(base::Time()), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(EncodeOptionalTime(base::Time()), "");
  EXPECT_EQ(EncodeOptionalTime(plus2), "2026-01-02T10:00:00.500000000Z");

  EXPECT_TRUE(DecodeTime("2026-01-02T10:00:00.500000000Z").Equal(plus2));
  EXPECT_TRUE(DecodeTime("2026-01-02T12:00:00.5+02:00").Equal(plus2));
  EXPECT_TRUE(DecodeTime("2026-01-02T10:00:00Z").Equal(base::Time::Unix(1767348000)));
  for (const char* bad : {"", "not a time", "2026-13-02T10:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeTime(bad).IsZero());
  }
}

TEST(CodecTest, StringMapWrites) {
  struct Case {
    const char* name;
    schema::StringMap in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"sorted keys", {{"b", "1"}, {"a", "2"}, {"B", "3"}}, R"({"B":"3","a":"2","b":"1"})"},
      {"html escapes", {{"<k>", "a&b"}}, R"({"\u003ck\u003e":"a\u0026b"})"},
      {"separators", {{"k", "x\u2028y\u2029"}}, R"({"k":"x\u2028y\u2029"})"},
      {"controls",
       {{"k", std::string("\"\\\n\r\t\b\f\x01", 8)}},
       R"({"k":"\"\\\n\r\t\u0008\u000c\u0001"})"},
      {"invalid utf-8",
       {{"k",
         "a\xff"
         "b"}},
       R"({"k":"a\ufffdb"})"},
      {"non-ascii kept", {{"k", "héllo ✓"}}, R"({"k":"héllo ✓"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeStringMap(c.in), c.want);
    schema::StringMap back = DecodeStringMap(c.want);
    if (std::string(c.name) != "invalid utf-8") {
      EXPECT_EQ(back, c.in);
    } else {
      EXPECT_EQ(back.at("k"), "a\uFFFDb");
    }
  }
}

TEST(CodecTest, StringMapReadsAnythingElseAsEmpty) {
  for (const char* text :
       {"", "null", "[1,2]", "{\"a\":", "{\"a\":1}", "{\"a\":null}", "{\"a\":\"x\"} junk",
        "{\"a\":\"x\",}", "{'a':'x'}", "\"str\"", "{\"a\":\"\x01\"}", "{\"a\":\"\\x\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(DecodeStringMap(text).empty());
  }
}

TEST(CodecTest, StringMapReadsJSONDetails) {
  EXPECT_EQ(DecodeStringMap(R"({"a":"x","a":"y"})"), (schema::StringMap{{"a", "y"}}));
  EXPECT_EQ(DecodeStringMap(" {\n\"a\" : \"x\" , \"b\":\"\\u00e9\\ud83d\\ude00\\/\"}\t"),
            (schema::StringMap{{"a", "x"}, {"b", "é😀/"}}));
  EXPECT_EQ(DecodeStringMap(R"({"a":"\ud800x","b":"\udc00"})"),
            (schema::StringMap{{"a", "\uFFFDx"}, {"b", "\uFFFD"}}));
}

TEST(CodecTest, StringList) {
  EXPECT_EQ(EncodeStringList({}), "[]");
  EXPECT_EQ(EncodeStringList({"a", "<b>", ""}), R"(["a","\u003cb\u003e",""])");
  EXPECT_EQ(DecodeStringList(R"(["a","\u003cb\u003e",""])"), (schema::TextList{"a", "<b>", ""}));
  EXPECT_EQ(DecodeStringList(" [ ] "), schema::TextList{});
  for (const char* text : {"", "null", "{}", "[\"a\",1]", "[\"a\"", "not json", "[\"a\"]]"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(DecodeStringList(text).empty());
  }
}

TEST(CodecTest, Float32Vector) {
  auto bytes = EncodeFloat32Vector({1.0f, -2.5f});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8));
  auto back = DecodeFloat32Vector(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<float>{1.0f, -2.5f}));

  auto empty = EncodeFloat32Vector({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "vector is required");
  for (size_t n : {0, 6, 3}) {
    auto bad = DecodeFloat32Vector(std::string(n, 'x'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid vector byte length " + std::to_string(n));
  }
}

TEST(CodecTest, Uint64RefusedFromTwoToTheSixtyThree) {
  EXPECT_EQ(*EncodeUint64(9223372036854775807ULL, "bytes"), INT64_MAX);
  auto over = EncodeUint64(9223372036854775808ULL, "bytes");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "bytes 9223372036854775808 exceeds int64");
  EXPECT_FALSE(EncodeUint64(UINT64_MAX, "bytes"));
}

}  // namespace
}  // namespace strovia::sqlite::internal
