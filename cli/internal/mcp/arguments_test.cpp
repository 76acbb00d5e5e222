/*
 * Checks the argument readers against tables of JSON inputs and expected results, with separate
 * checks for values built as nodes rather than parsed from text. Each table loop puts the JSON
 * text or token count in a SCOPED_TRACE, so a failure names its case. The time tests pass in a
 * fake clock, which lets them compare results for exact equality.
 */
#include "cli/internal/mcp/arguments.h"

#include <limits>

#include <gtest/gtest.h>

#include "cli/internal/mcp/mcp_testing.h"
#include "core/base/json/value.h"
#include "tests/support/clock.h"

namespace strovia::mcp {
namespace {

// Arguments as they arrive from a client: one JSON object.
using testing::Args;

// Arguments built inside the program.
json::Node Built(std::string key, json::Node value) {
  json::Node args = json::Node::Map();
  args.Set(std::move(key), std::move(value));
  return args;
}

TEST(StringArgTest, ReadsTextsTrimmedAndOtherValuesAsPlainText) {
  struct Case {
    const char* args;
    const char* want;
  };
  // The number rows cover each way a number becomes text: 1e2 is integral and prints as 100, 1e21
  // is past the 64-bit range and takes the float layout, and 1e400 is past the double range and
  // keeps its literal. Object members come out in key order, and the last of two duplicate members
  // wins.
  const Case cases[] = {
      {R"({"v":" word "})", "word"},
      {R"({"v":" \t "})", ""},
      {R"({})", ""},
      {R"({"v":42})", "42"},
      {R"({"v":-7})", "-7"},
      {R"({"v":2.50})", "2.5"},
      {R"({"v":1e2})", "100"},
      {R"({"v":1e21})", "1e+21"},
      {R"({"v":1e400})", "1e400"},
      {R"({"v":true})", "true"},
      {R"({"v":false})", "false"},
      {R"({"v":null})", "null"},
      {R"({"v":[1,"a"]})", R"([1,"a"])"},
      {R"({"v":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
      {R"({"v":"first","v":" last "})", "last"},
      {R"(["v"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(stringArg(Args(c.args), "v"), c.want);
  }
}

TEST(StringArgTest, ReadsValuesBuiltInTheProgram) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this fails if integers are ever
  // read through a double.
  EXPECT_EQ(stringArg(Built("v", json::Node::Int(9007199254740993)), "v"), "9007199254740993");
  EXPECT_EQ(stringArg(Built("v", json::Node::Float(0.25)), "v"), "0.25");
  // The raw text is itself JSON: it is parsed first to the string " x ", and only then trimmed to
  // "x".
  EXPECT_EQ(stringArg(Built("v", json::Node::Raw(R"( " x " )")), "v"), "x");
}

TEST(FirstStringArgTest, TakesTheFirstNameWithText) {
  struct Case {
    const char* args;
    const char* want;
  };
  // A blank "id" counts as missing and lets "note_id" answer, while the number 7 counts as text.
  const Case cases[] = {
      {R"({"id":"a","note_id":"b"})", "a"},  {R"({"note_id":"b"})", "b"},
      {R"({"id":"  ","note_id":"b"})", "b"}, {R"({"id":7,"note_id":"b"})", "7"},
      {R"({"id":"","note_id":" "})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(firstStringArg(Args(c.args), {"id", "note_id"}), c.want);
  }
}

TEST(IntArgTest, TakesPositiveValuesElseTheDefault) {
  constexpr int64_t kDefault = 10;
  struct Case {
    const char* args;
    int64_t want;
  };
  // Truncation comes before the sign check, so 0.5 becomes 0 and gives the default. Size is
  // treated differently by kind: the number 1e300 reads as the largest int64, but a text of twenty
  // nines does not parse and gives the default.
  const Case cases[] = {
      {R"({})", kDefault},
      {R"({"n":7})", 7},
      {R"({"n":7.9})", 7},
      {R"({"n":1e3})", 1000},
      {R"({"n":1e300})", std::numeric_limits<int64_t>::max()},
      {R"({"n":0})", kDefault},
      {R"({"n":-3})", kDefault},
      {R"({"n":0.5})", kDefault},
      {R"({"n":-1e300})", kDefault},
      {R"({"n":" 7 "})", 7},
      {R"({"n":"+7"})", 7},
      {R"({"n":"-7"})", kDefault},
      {R"({"n":"7.5"})", kDefault},
      {R"({"n":"seven"})", kDefault},
      {R"({"n":"99999999999999999999"})", kDefault},
      {R"({"n":true})", kDefault},
      {R"({"n":null})", kDefault},
      {R"({"n":[7]})", kDefault},
      {R"({"n":{"n":7}})", kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(intArg(Args(c.args), "n", kDefault), c.want);
  }
  EXPECT_EQ(intArg(Built("n", json::Node::Int(5)), "n", kDefault), 5);
  EXPECT_EQ(intArg(Built("n", json::Node::Int(-5)), "n", kDefault), kDefault);
}

TEST(ApproximateChunkLimitTest, BuysOneChunkPer400TokensWithinBounds) {
  // Division rounds down: 399 / 400 is 0 and is raised to 1, 9999 / 400 is 24, and 10000 / 400
  // reaches the cap of 25. A budget of 0 or less skips the division and gives 10.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 10},   {-5, 10},   {1, 1},     {399, 1},    {800, 2},
      {2000, 5}, {4000, 10}, {9999, 24}, {10000, 25}, {1'000'000, 25},
  };
  for (auto [tokens, want] : cases) {
    SCOPED_TRACE(tokens);
    EXPECT_EQ(approximateChunkLimit(tokens), want);
  }
}

TEST(SinceFromInputTest, DurationDateOrNoBound) {
  const testsupport::FakeClock clock(base::Time::Unix(1'700'000'000, 500));
  const base::Time now = clock.Now();
  struct Case {
    const char* args;
    base::Time want;
  };
  // With a usable "since", "from" is not even parsed, so "not a date" does no harm; a blank
  // "since" hands over to "from". "0" is accepted because only durations below zero are refused.
  const Case cases[] = {
      {R"({"since":"24h"})", now.Add(-24 * base::kHour)},
      {R"({"since":" 1h30m "})", now.Add(-90 * base::kMinute)},
      {R"({"since":"0"})", now},
      {R"({"since":"24h","from":"not a date"})", now.Add(-24 * base::kHour)},
      {R"({"since":" ","from":"2024-03-05"})", *base::ParseRFC3339("2024-03-05T00:00:00Z")},
      {R"({"from":"2024-03-05T10:00:00Z"})", *base::ParseRFC3339("2024-03-05T10:00:00Z")},
      {R"({})", base::Time()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto t = sinceFromInput(Args(c.args), clock);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(*t, c.want);
  }
}

TEST(SinceFromInputTest, RefusesNegativeOrUnreadableInput) {
  const testsupport::FakeClock clock(base::Time::Unix(1'700'000'000, 500));
  struct Case {
    const char* args;
    const char* want;
  };
  // The number 24 is read as the text "24", which has no unit and so is not a duration.
  const Case cases[] = {
      {R"({"since":"-1h"})", "since must be a positive duration"},
      {R"({"since":"soon"})", "since must be a positive duration"},
      {R"({"since":24})", "since must be a positive duration"},
      {R"({"from":"2024-3-5"})", "from: expected RFC3339 timestamp or YYYY-MM-DD date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto t = sinceFromInput(Args(c.args), clock);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
  }
}

}  // namespace
}  // namespace strovia::mcp
