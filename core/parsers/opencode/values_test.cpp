#include "core/parsers/opencode/values.h"

#include <gtest/gtest.h>

namespace strovia::parsers::opencode {
namespace {

json::Document Doc(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return std::move(*doc);
}

TEST(ValuesTest, Placeholder) { EXPECT_EQ(stableID({"opencode", " ses 1:a "}), "opencode:ses_1_a"); }

}  // namespace
}  // namespace strovia::parsers::opencode
