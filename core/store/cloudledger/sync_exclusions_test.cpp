/*
 * Checks that replacing the excluded set is a full replacement rather than a merge, and that a
 * failed call changes nothing. Each test starts with sessions a, b and c in a new in-memory store,
 * writes a set, and reads it back through the listing function.
 */
#include <gtest/gtest.h>

#include "core/store/cloudledger/sync_exclusions.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

using Set = std::set<std::string>;

class SyncExclusionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
    for (const char* id : {"a", "b", "c"}) {
      SessionImport in;
      in.Session = testing::MakeSession(id);
      ASSERT_TRUE(sqlite::ImportSession(*store_, in));
    }
  }
  Store& store() { return *store_; }
  Set Excluded() {
    auto got = sqlite::ListSyncExcludedSessionIDs(store());
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : Set{};
  }
  std::unique_ptr<Store> store_;
};

TEST_F(SyncExclusionsTest, ReplacesTheSet) {
  EXPECT_EQ(Excluded(), Set{});
  // Five inputs reduce to two ids; the direct row count confirms that repeats were not stored.
  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(store(), {"b", " b ", "", "  ", "a"}));
  EXPECT_EQ(Excluded(), (Set{"a", "b"}));
  EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM session_sync_policies"), 2);
  EXPECT_EQ(testing::QueryText(store(), "SELECT updated_at FROM session_sync_policies LIMIT 1"),
            "2026-01-02T10:00:00.500000000Z");

  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(store(), {"c"}));
  EXPECT_EQ(Excluded(), (Set{"c"}));

  // A list of blanks reduces to an empty one, which clears the set.
  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(store(), {" "}));
  EXPECT_EQ(Excluded(), Set{});
}

TEST_F(SyncExclusionsTest, UnknownSessionKeepsTheOldSet) {
  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(store(), {"a", "b"}));
  // c is a real session, but it must not be saved when other ids in the same call are unknown.
  auto st = sqlite::ReplaceSyncExcludedSessions(store(), {"c", "zz", "nope"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotFound));
  // The first missing id in sorted order is named.
  EXPECT_EQ(st.error().message(), "not found: session \"nope\"");
  EXPECT_EQ(Excluded(), (Set{"a", "b"}));
}

TEST_F(SyncExclusionsTest, DeletingTheSessionDropsItsExclusion) {
  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(store(), {"a", "b"}));
  // The exclusion goes with its session, without a call to replace the set.
  testing::ExecOrDie(store(), "DELETE FROM sessions WHERE id = 'a'");
  EXPECT_EQ(Excluded(), (Set{"b"}));
}

}  // namespace
}  // namespace strovia::sqlite
