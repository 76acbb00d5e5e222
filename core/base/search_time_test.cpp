/*
 * Feeds ParseSearchTime a table of texts with both settings of end_of_day and checks either the
 * error message or the time it gives. Times are compared as formatted text, which also shows
 * whether the offset was kept. The closing check compares Time values instead, where two spellings
 * of one instant count as equal.
 */
#include "core/base/search_time.h"

#include <string_view>

#include <gtest/gtest.h>

namespace strovia::base {
namespace {

TEST(SearchTime, InstantsAndWholeDays) {
  constexpr std::string_view kUnreadable = "expected RFC3339 timestamp or YYYY-MM-DD date";
  struct Case {
    std::string_view text;
    bool end_of_day;
    std::string_view want;  // RFC 3339 of the result, offset kept; "" for an error
    std::string_view error;
  };
  // 2024 is a leap year and 2025 is not, hence the two outcomes for February 29. "2025/03/01" and
  // "yesterday!" have ten characters and so reach the date attempt, while "2024-3-5", with eight,
  // is refused by its length.
  const Case cases[] = {
      {"2026-01-05", false, "2026-01-05T00:00:00Z", ""},
      {"2026-01-05", true, "2026-01-05T23:59:59.999999999Z", ""},
      {" 2026-01-05\t", true, "2026-01-05T23:59:59.999999999Z", ""},
      {" 2024-02-29\n", true, "2024-02-29T23:59:59.999999999Z", ""},
      {"2024-02-29", false, "2024-02-29T00:00:00Z", ""},
      {"0000-01-01", false, "0000-01-01T00:00:00Z", ""},
      // A full timestamp is never moved, even as an end bound.
      {"2026-01-05T10:30:00.25+02:00", true, "2026-01-05T10:30:00.25+02:00", ""},
      {"2024-03-05T10:00:00+05:30", false, "2024-03-05T10:00:00+05:30", ""},
      {"2025-03-01T10:00:00.5Z", true, "2025-03-01T10:00:00.5Z", ""},
      {"2024-03-05T10:00:00.123456789Z", false, "2024-03-05T10:00:00.123456789Z", ""},
      {"", false, "", "date is required"},
      {" \t", true, "", "date is required"},
      {"2025-02-29", false, "", kUnreadable},
      {"2024-13-40", false, "", kUnreadable},
      {"2025-03-00", false, "", kUnreadable},
      {"2024-3-5", true, "", kUnreadable},
      {"2026-1-05", false, "", kUnreadable},
      {"20260105", false, "", kUnreadable},
      {"2025/03/01", false, "", kUnreadable},
      {"2026-01-05Z", false, "", kUnreadable},
      {"2024-03-05T10:00", true, "", kUnreadable},
      {"2026-01-05 10:30:00", false, "", kUnreadable},
      {"2024-03-05 10:00:00Z", true, "", kUnreadable},
      {"yesterday!", false, "", kUnreadable},
  };
  for (const Case& c : cases) {
    // Quotes keep blank texts visible in a failure message.
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" end_of_day=" << c.end_of_day);
    auto got = ParseSearchTime(c.text, c.end_of_day);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      // There is no time to format after an error.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*FormatRFC3339Nano(*got), c.want);
  }
  // An offset keeps the instant.
  EXPECT_EQ(*ParseSearchTime("2024-03-05T10:00:00+05:30", false),
            *ParseSearchTime("2024-03-05T04:30:00Z", false));
}

}  // namespace
}  // namespace strovia::base
