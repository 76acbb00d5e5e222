/*
 * Checks the JSON form of ItemError in both directions, and that a classification read from JSON
 * compares equal to its named constant.
 */
#include "core/restore/records.h"

#include <gtest/gtest.h>

#include "core/base/json/record.h"

namespace strovia::restore {
namespace {

TEST(ItemErrorTest, OmitsEmptyIdsButNeverTheCode) {
  struct Case {
    ItemError item;
    const char* json;
  };
  // The last case is a default item: the empty ids and zero generation drop out, but the empty
  // code is still written.
  const Case cases[] = {
      {{.ArtifactID = "a1", .SessionID = "s1", .Code = "conflict"},
       R"({"artifactId":"a1","sessionId":"s1","code":"conflict"})"},
      {{.ArtifactID = "restore-entry", .SessionID = "", .Code = "unavailable"},
       R"({"artifactId":"restore-entry","code":"unavailable"})"},
      {{}, R"({"code":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = json::Marshal(c.item);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
    // Starts from defaults, so keys omitted from the text compare equal to the original's empty
    // fields.
    ItemError back;
    ASSERT_TRUE(json::Unmarshal(*text, back));
    EXPECT_EQ(back, c.item);
  }
}

TEST(ClassificationTest, WireWordsCompareWithTheNamedValues) {
  Entry entry;
  ASSERT_TRUE(json::Unmarshal(R"({"classification":"backfill_available"})", entry));
  EXPECT_EQ(entry.Classification, kBackfillAvailable);
  EXPECT_NE(entry.Classification, kNormalizedOnly);
}

}  // namespace
}  // namespace strovia::restore
