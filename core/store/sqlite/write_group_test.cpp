#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"

namespace strovia::sqlite {
namespace {

using testing::FTSMatches;
using testing::MakeChunk;
using testing::MakeSession;
using testing::QueryInt;

// Writes of the group's thread are one transaction: its own reads see them,
// another connection only once committed; a failed operation undoes its own
// writes while guarded, and only the group's rollback undoes them unguarded.
TEST(WriteGroupTest, OneTransactionWhoseOperationsFailAlone) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/group.db";
  auto store = testing::OpenOrDie(path);
  auto other = testing::OpenOrDie(path);
  ASSERT_TRUE(store && other);
  // Guarded, then unguarded on a session of its own; the second group is
  // dropped rather than committed.
  for (const char* id : {"s1", "s2"}) {
    const bool guarded = std::string(id) == "s1";
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    const std::vector<schema::Chunk> failing = {
        MakeChunk(id, std::string(id) + "c1", "partial otter"),
        MakeChunk(id, std::string(id) + "c2", "x", 3, 2)};
    {
      auto group = store->GroupWrites();
      ASSERT_TRUE(group) << group.error().message();
      group->Guard(guarded);
      SessionImport in;
      in.Session = MakeSession(id);
      ASSERT_TRUE(sqlite::ImportSession(*store, in));
      ImportState state;
      state.SourceType = "codex";
      state.SourcePath = id;
      ASSERT_TRUE(sqlite::UpsertImportState(*store, state));
      EXPECT_FALSE(sqlite::UpsertChunks(*store, failing));
      EXPECT_EQ(QueryInt(*store, "SELECT COUNT(*) FROM chunks WHERE session_id = '" +
                                     std::string(id) + "'"),
                guarded ? 0 : 1);
      EXPECT_EQ(QueryInt(*store, "SELECT COUNT(*) FROM sessions"), guarded ? 1 : 2);
      EXPECT_EQ(QueryInt(*other, "SELECT COUNT(*) FROM sessions"), guarded ? 0 : 1)
          << "not yet committed";
      if (guarded) {
        ASSERT_TRUE(sqlite::UpsertChunks(*store, {MakeChunk(id, "c3", "whole badger")}));
        ASSERT_TRUE(group->Commit());
      }
    }
    EXPECT_EQ(QueryInt(*other, "SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(QueryInt(*other, "SELECT COUNT(*) FROM import_state"), 1);
    EXPECT_EQ(QueryInt(*other, "SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(FTSMatches(*other, "badger"), 1);
    EXPECT_EQ(FTSMatches(*other, "otter"), 0);
    EXPECT_EQ(QueryInt(*store, "SELECT COUNT(*) FROM chunks"), 1) << "rolled back";
  }
}

}  // namespace
}  // namespace strovia::sqlite
