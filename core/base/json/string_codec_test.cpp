/*
 * Pins down the stored text of string maps and lists and how forgiving the readers are. The writer
 * cases compare exact bytes, so a change in escaping, key order or spacing fails them. The reader
 * cases expect an empty container for bad input, and a round trip ties both directions together.
 */
#include <gtest/gtest.h>

#include "core/base/json/json.h"

namespace strovia::json {
namespace {

using StringMap = std::map<std::string, std::string>;

TEST(StringMapCodec, WritesSortedCompactEscapedObjects) {
  EXPECT_EQ(EncodeStringMap({}), "{}");
  EXPECT_EQ(EncodeStringMap({{"b", "<"}, {"a", "&"}}), R"({"a":"\u0026","b":"\u003c"})");
  EXPECT_EQ(EncodeStringMap({{"k", "x\xFFy\xE2\x80\xA8"}}), R"({"k":"x\ufffdy\u2028"})");
}

TEST(StringMapCodec, ReadsLeniently) {
  struct Case {
    std::string_view text;
    StringMap want;
  };
  const Case cases[] = {
      {"", {}},
      {"null", {}},
      {"[1,2,3]", {}},
      {R"({"a":"1","b":)", {}},
      {R"({"a":"1","b":2})", {}},
      {R"("text")", {}},
      {R"({"a":"1","b":"2","a":"3"})", {{"a", "3"}, {"b", "2"}}},
      {R"( {"k":"\u003c"} )", {{"k", "<"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeStringMap(c.text), c.want);
  }
  const StringMap round = {{"x", "line\nbreak"}, {"\xC3\xA9", ""}};
  EXPECT_EQ(DecodeStringMap(EncodeStringMap(round)), round);
}

TEST(StringListCodec, WritesArraysAndReadsLeniently) {
  EXPECT_EQ(EncodeStringList({}), "[]");
  EXPECT_EQ(EncodeStringList({"a", "<b>"}), R"(["a","\u003cb\u003e"])");
  EXPECT_EQ(DecodeStringList(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  for (std::string_view bad : {"", "null", "{}", R"(["a",1])", R"(["a")"}) {
    EXPECT_TRUE(DecodeStringList(bad).empty()) << bad;
  }
}

}  // namespace
}  // namespace strovia::json
