#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline::internal {
namespace {

TEST(ClineTimes, NumbersAndTexts) {
  struct Case {
    const char* json;
    base::Time want;
  };
  const Case cases[] = {
      {"1700000000", base::Time::Unix(1700000000)},                // seconds
      {"1700000000.25", base::Time::Unix(1700000000, 250000000)},  // fraction kept
      {"1700000000000", base::Time::UnixMilli(1700000000000)},     // milliseconds
      {"1700000000000.9", base::Time::UnixMilli(1700000000000)},   // sub-millisecond dropped
      {"999999999999", base::Time::Unix(999999999999)},            // just below 1e12: seconds
      {"\"1700000000000\"", base::Time::UnixMilli(1700000000000)},
      {"\" 1.7e12 \"", base::Time::UnixMilli(1700000000000)},
      {"\"1700000000\"", base::Time::Unix(1700000000)},
      {"0", base::Time()},
      {"-5", base::Time()},
      {"\"-1\"", base::Time()},
      {"1e300", base::Time()},  // beyond 64-bit milliseconds
      {"\"\"", base::Time()},
      {"\"yesterday\"", base::Time()},
      {"true", base::Time()},
      {"null", base::Time()},
      {"[1700000000]", base::Time()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<json::Document> doc = json::Parse(c.json);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    base::Time got = parseTime(doc->root());
    EXPECT_TRUE(got.Equal(c.want)) << got.UnixNanoseconds() << " vs " << c.want.UnixNanoseconds();
    EXPECT_EQ(got.IsZero(), c.want.IsZero());
  }
}

TEST(ClineTimes, RFC3339KeepsItsOffset) {
  base::Time t = parseTimeText(" 2024-11-10T11:30:00.5+01:00 ");
  EXPECT_EQ(t.Offset(), 3600);
  EXPECT_TRUE(t.Equal(base::Time::Unix(1731234600, 500000000)));
  EXPECT_TRUE(parseTimeText("2024-11-10T10:30:00Z").Equal(base::Time::Unix(1731234600)));
}

TEST(ClineTimes, UpdateBoundsIgnoresZero) {
  schema::Session s;
  updateBounds(s, base::Time());
  EXPECT_TRUE(s.StartedAt.IsZero());
  updateBounds(s, base::Time::Unix(200));
  updateBounds(s, base::Time::Unix(100));
  updateBounds(s, base::Time::Unix(300));
  updateBounds(s, base::Time());
  EXPECT_EQ(s.StartedAt.UnixSeconds(), 100);
  EXPECT_EQ(s.UpdatedAt.UnixSeconds(), 300);
}

TEST(ClineText, FirstLine) {
  EXPECT_EQ(firstLine("  Fix it \n second"), "Fix it");
  EXPECT_EQ(firstLine("\n\n  title after blank lines\nrest"), "title after blank lines");
  std::string long_ascii(130, 'a');
  EXPECT_EQ(firstLine(long_ascii), std::string(120, 'a'));
  // 119 ASCII bytes then a 3-byte character across byte 120: the character is
  // left out whole instead of cut in half.
  std::string straddling = std::string(119, 'b') + "\xE2\x82\xAC" + std::string(8, 'c');
  ASSERT_EQ(straddling.size(), 130u);
  std::string got = firstLine(straddling);
  EXPECT_EQ(got, std::string(119, 'b'));
  EXPECT_TRUE(base::ValidUTF8(got));
  // A character that ends exactly at byte 120 is kept.
  std::string fitting = std::string(117, 'd') + "\xE2\x82\xAC" + std::string(10, 'e');
  EXPECT_EQ(firstLine(fitting), std::string(117, 'd') + "\xE2\x82\xAC");
  // Trimmed again after the cut.
  EXPECT_EQ(firstLine(std::string(119, 'f') + "  tail"), std::string(119, 'f'));
}

TEST(ClineText, Roles) {
  const std::pair<const char*, const char*> cases[] = {
      {"user", "user"},     {" Human ", "user"}, {"ASSISTANT", "assistant"}, {"ai", "assistant"},
      {"system", "system"}, {"Tool", "tool"},    {"narrator", ""},           {"", ""},
      {"model", ""},
  };
  for (auto [word, want] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parseRole(word), want);
  }
}

TEST(ClineIds, SessionAndRecordIds) {
  EXPECT_EQ(stableID("My Task\tOne"), "cline:my_task\tone");
  EXPECT_EQ(stableID("parent/child"), "cline:parent/child");
  EXPECT_EQ(stableID("Task "), "cline:task");

  // Golden values: SHA-256 of the kind word, a zero byte and the seed.
  EXPECT_EQ(stableRecordID("cline:parent", "message", " m1 ", 3),
            "cline:parent:message:cd62c87cd1d1d2a0");
  EXPECT_EQ(stableRecordID("cline:parent", "event", "m2:0", 1),
            "cline:parent:event:418b2fafe4ab702a");
  // A blank seed falls back to the position.
  EXPECT_EQ(stableRecordID("cline:x", "message", "  ", 0), "cline:x:message:373e6a66433d104b");
  EXPECT_EQ(stableRecordID("cline:x", "message", "0", 9), "cline:x:message:373e6a66433d104b");
  EXPECT_NE(stableRecordID("cline:x", "message", "a", 0),
            stableRecordID("cline:x", "event", "a", 0));
}

TEST(ClineIds, EventSeeds) {
  schema::Event call;
  call.Type = "shell_command";
  call.Metadata["tool_call_id"] = " call-9 ";
  schema::Event result = call;
  result.Type = "tool_result";
  schema::Event bare;
  EXPECT_EQ(eventSourceSeed(" m7 ", call, 4, 2), "m7:2");
  // Without a message id, a call and its result (same call id, same position
  // within their messages) must still get different seeds.
  EXPECT_EQ(eventSourceSeed("", call, 4, 0), "call-9:shell_command:0");
  EXPECT_EQ(eventSourceSeed("", result, 5, 0), "call-9:tool_result:0");
  EXPECT_EQ(eventSourceSeed(" ", bare, 4, 0), "4:0");
}

}  // namespace
}  // namespace strovia::parsers::cline::internal
