// Readers take the archive's layout as they find it: an older one is read
// without being upgraded and without the write lock, and only a write
// upgrades it, saying so.
#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/sql/sql.h"
#include "core/store/layout/older_layout_testing.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"

namespace strovia::sqlite {
namespace {

using testing::MakeChunk;
using testing::MakeSession;
using testing::TempDir;

// A writer's one line on an archive of the older layout: what it adds, the
// triggers it makes again counted after it.
void ExpectOneUpgradeLine(const std::string& said, const std::string& path) {
  EXPECT_THAT(said,
              ::testing::StartsWith(fmt::format("upgrading the archive's layout ({}): adding {}, ",
                                                path, testing::kOlderLayoutGaps)));
  EXPECT_THAT(said, ::testing::EndsWith(" triggers\n"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Every object of the archive's schema, as another program reads it.
std::string SchemaOf(const std::string& path) {
  auto db = sql::Connection::OpenReadOnly(path);
  EXPECT_TRUE(db);
  auto st = db->Prepare(
      "SELECT group_concat(type || ' ' || name || ' ' || ifnull(sql, ''), char(10)) FROM "
      "(SELECT * FROM sqlite_master ORDER BY name)");
  EXPECT_TRUE(st);
  auto row = st->Step();
  EXPECT_TRUE(row && *row);
  return std::string(st->ColumnText(0));
}

// Another connection that holds the write lock until it goes.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& path) {
    auto db = sql::Connection::Open(path);
    EXPECT_TRUE(db);
    db_ = std::move(*db);
    EXPECT_TRUE(db_.Exec("BEGIN IMMEDIATE"));
  }
  ~HeldWriteLock() { (void)db_.Exec("ROLLBACK"); }

 private:
  sql::Connection db_;
};

class ReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = testing::OpenOrDie(path_);
    ASSERT_TRUE(store);
    SessionImport in;
    in.Session = MakeSession("s1");
    in.Chunks = {MakeChunk("s1", "c1", "the quokka found a flaky test in the parser"),
                 MakeChunk("s1", "c2", "a second chunk about the parser")};
    ASSERT_TRUE(ImportSession(*store, in));
    ImportState state;
    state.SourceType = "codex";
    state.SourcePath = "/home/u/.codex/sessions/a.jsonl";
    state.Watermark = "w1";
    ASSERT_TRUE(UpsertImportState(*store, state));
    searched_ = Search(*store);
    ASSERT_TRUE(store->Close());
    auto db = sql::Connection::Open(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::MakeOlderLayout(*db));
  }

  std::string Search(Store& store) {
    auto hits = SearchChunks(store, "parser", 10);
    EXPECT_TRUE(hits) << hits.error().message();
    std::string out;
    for (const SearchResult& h : hits ? *hits : std::vector<SearchResult>{}) {
      out += h.ChunkID + " " + h.Snippet + "\n";
    }
    return out;
  }

  TempDir dir_;
  const std::string path_ = dir_.path() + "/strovia.db";
  std::string searched_;
};

TEST_F(ReadingTest, AnOlderLayoutIsReadAsItIsWithoutTheWriteLock) {
  const std::string before = SchemaOf(path_);
  ASSERT_NE(searched_, "");
  HeldWriteLock held(path_);
  // Any wait for the lock fails at once here: what opens and reads never
  // needed it.
  LockWaitLimit no_wait(std::chrono::milliseconds(0));
  for (Access access : {Access::kRead, Access::kServe}) {
    SCOPED_TRACE(access == Access::kRead ? "reader" : "server");
    auto store = Store::Open(path_, access, testing::TestClock());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE((*store)->ReadsOlderLayout());
    EXPECT_EQ(Search(**store), searched_);
    // What the archive lacks reads as what a writer's upgrade would give.
    auto state = GetImportState(**store, "codex", "/home/u/.codex/sessions/a.jsonl");
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->Watermark, "w1");
    EXPECT_EQ(state->Kind, copies::CopyKind::AgentFile);
    // A write is refused, or fails to upgrade within the (no) wait.
    auto tx = internal::StoreAccess::Begin(**store, "probe");
    ASSERT_FALSE(tx);
    if (access == Access::kRead) {
      EXPECT_EQ(tx.error().message(),
                "begin probe tx: the archive's layout is older than this build's: it is read as "
                "it is, and written only once a writer has upgraded it");
    }
    ASSERT_TRUE((*store)->Close());
  }
  // A writer must upgrade it, and so needs the lock.
  EXPECT_FALSE(Store::Open(path_, testing::TestClock()));
  EXPECT_EQ(SchemaOf(path_), before);
}

TEST_F(ReadingTest, AServersFirstWriteUpgradesTheLayoutAndSaysSo) {
  std::ostringstream said;
  LockWaitReport report(said);
  auto store = Store::Open(path_, Access::kServe, testing::TestClock());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->ReadsOlderLayout());
  EXPECT_EQ(said.str(), "");  // reading upgrades nothing
  // Connections that read through what stands in for the layout's gaps,
  // some leased while the write upgrades.
  auto lease = internal::StoreAccess::pool(**store).Acquire();
  ASSERT_TRUE(lease);
  std::optional<internal::Lease> leased(std::move(*lease));
  EXPECT_EQ(Search(**store), searched_);

  SessionImport in;
  in.Session = MakeSession("s2");
  in.Chunks = {MakeChunk("s2", "c3", "the parser again")};
  ASSERT_TRUE(ImportSession(**store, in));
  EXPECT_FALSE((*store)->ReadsOlderLayout());
  ExpectOneUpgradeLine(said.str(), path_);
  leased.reset();

  // Every connection now reads the archive's own tables.
  std::vector<internal::Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = internal::StoreAccess::pool(**store).Acquire();
    ASSERT_TRUE(lease);
    auto st = (*lease)->db().Prepare(
        "SELECT (SELECT COUNT(*) FROM temp.sqlite_master) + (SELECT COUNT(*) FROM "
        "pragma_database_list WHERE name NOT IN ('main', 'temp'))");
    ASSERT_TRUE(st);
    auto row = st->Step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->ColumnInt64(0), 0) << i;
    st->Reset();
    leases.push_back(std::move(*lease));
  }
  leases.clear();
  auto hits = SearchChunks(**store, "parser", 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 3u);
  ASSERT_TRUE((*store)->Close());

  // Upgraded: the next writer finds nothing to add.
  auto writer = Store::Open(path_, testing::TestClock());
  ASSERT_TRUE(writer);
  ExpectOneUpgradeLine(said.str(), path_);
}

TEST_F(ReadingTest, AWriterUpgradesAsItOpensAndSaysWhat) {
  std::ostringstream said;
  LockWaitReport report(said);
  {
    auto store = Store::Open(path_, testing::TestClock());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_FALSE((*store)->ReadsOlderLayout());
    EXPECT_EQ(Search(**store), searched_);
  }
  ExpectOneUpgradeLine(said.str(), path_);
  for (Access access : {Access::kWrite, Access::kRead}) {
    auto again = Store::Open(path_, access, testing::TestClock());
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->ReadsOlderLayout());
  }
  ExpectOneUpgradeLine(said.str(), path_);
}

}  // namespace
}  // namespace strovia::sqlite
