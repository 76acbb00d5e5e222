/*
 * Runs a table of bound pairs through ValidateActivityWindow and compares each outcome with the
 * exact error text, or with acceptance.
 */
#include "core/restore/activity_window.h"

#include <gtest/gtest.h>

namespace strovia::restore {
namespace {

TEST(ValidateActivityWindowTest, ChecksEachBoundThenTheirOrder) {
  struct Case {
    const char* from;
    const char* to;
    const char* want_error;  // nullptr: accepted
  };
  // Bounds are compared as instants, not as texts: 10:00+02:00 is 08:00Z and so precedes 09:00Z,
  // while 12:00+02:00 is 10:00Z and cannot follow 11:00Z. When both bounds are bad the error names
  // the lower one, which is parsed first.
  const Case cases[] = {
      {"", "", nullptr},
      {"2026-01-01T00:00:00Z", "", nullptr},
      {"", "2026-01-01T00:00:00Z", nullptr},
      {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", nullptr},
      {"2026-01-01T00:00:00.000000001Z", "2026-01-01T00:00:00.000000002Z", nullptr},
      {"2026-01-01T10:00:00+02:00", "2026-01-01T09:00:00Z", nullptr},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "activityFrom must precede activityTo"},
      {"2026-01-01T12:00:00Z", "2026-01-01T11:00:00+00:00", "activityFrom must precede activityTo"},
      {"2026-01-01T00:00:00.000000002Z", "2026-01-01T00:00:00.000000001Z",
       "activityFrom must precede activityTo"},
      {"2026-01-01T11:00:00Z", "2026-01-01T12:00:00+02:00", "activityFrom must precede activityTo"},
      // The zero instant counts as unset, so no order is enforced.
      {"2026-01-01T00:00:00Z", "0001-01-01T00:00:00Z", nullptr},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", nullptr},
      {" 2026-01-01T00:00:00Z", "", "invalid activityFrom"},
      {"2026-01-01", "", "invalid activityFrom"},
      {"", "2026-01-01T00:00:00Z ", "invalid activityTo"},
      {"2026-01-02T00:00:00Z", "yesterday", "invalid activityTo"},
      {"bad", "bad", "invalid activityFrom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
    Scope scope;
    scope.ActivityFrom = c.from;
    scope.ActivityTo = c.to;
    base::Status got = ValidateActivityWindow(scope);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // ASSERT and not EXPECT, because the next line reads error(), which a status that succeeded
      // does not have.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace strovia::restore
