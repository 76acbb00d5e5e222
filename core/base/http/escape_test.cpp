/*
 * Runs one table of inputs through both escapers, each row holding the input and the two results
 * expected. The rows cover bytes that stay, reserved signs, a letter of two UTF-8 bytes, empty
 * text and dots.
 */
#include "core/base/http/escape.h"

#include <gtest/gtest.h>

namespace strovia::http {
namespace {

TEST(EscapeTest, QueryAndPathSegment) {
  struct Case {
    std::string in, query, segment;
  };
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d#e&f=g+h%", "a+b%2Fc%3Fd%23e%26f%3Dg%2Bh%25", "a%20b%2Fc%3Fd%23e%26f%3Dg%2Bh%25"},
      {"é", "%C3%A9", "%C3%A9"},
      {"", "", ""},
      // Dot segments would be folded away by the client.
      {".", ".", "%2E"},
      {"..", "..", "%2E%2E"},
      {"...x", "...x", "...x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathSegmentEscape(c.in), c.segment);
  }
}

}  // namespace
}  // namespace strovia::http
