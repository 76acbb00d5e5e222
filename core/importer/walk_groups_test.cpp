// A database walk of thousands of sessions commits them in groups: another
// writer of the archive gets in between two groups rather than waiting out
// its busy timeout, and a walk killed between two groups leaves them whole
// for the next walk to complete.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/importer/internal.h"
#include "core/importer/routes_testing.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/archive_digest_testing.h"
#include "core/store/tables/import_state.h"

namespace strovia::importer {
namespace {

using testing::OpenStore;
using testing::TempDir;

// Sets the committer's pacing for one test.
class WalkBounds {
 public:
  WalkBounds(std::chrono::nanoseconds hold, std::chrono::nanoseconds pause)
      : saved_(sqlite::DefaultCommitLimits()) {
    sqlite::DefaultCommitLimits().Hold = hold;
    sqlite::DefaultCommitLimits().Pause = pause;
  }
  ~WalkBounds() { sqlite::DefaultCommitLimits() = saved_; }

 private:
  sqlite::CommitLimits saved_;
};

base::Result<ImportResult> WalkInto(sqlite::Store& store, const std::string& db) {
  ImportOptions o;
  o.SourceType = "hermes";
  o.Path = db;
  o.AccountHint = "local";
  return ImportFile(base::Context::Background(), &store, std::move(o));
}

TEST(WalkGroupsTest, AnImportBesideALongWalkGetsInBetweenItsGroups) {
  TempDir dir;
  const std::string db = dir.File("state.db");
  constexpr int kSessions = 2000;
  ASSERT_TRUE(testing::WriteHermesSessions(db, kSessions));
  // The pause is the one a walk takes: a waiting writer sleeps at most
  // 100 ms between its tries.
  WalkBounds bounds(std::chrono::milliseconds(200), sqlite::CommitLimits{}.Pause);
  const std::string archive = dir.File("strovia.db");
  auto walker = OpenStore(archive);
  auto beside = OpenStore(archive);  // a connection of its own, as another process has
  const std::string transcript = dir.File("rollout.jsonl");
  testing::WriteText(transcript, testing::CodexMeta("0199a000-0000-7000-8000-0000000000aa") +
                                     testing::CodexMessage(1, "user", "deploy it") +
                                     testing::CodexMessage(2, "assistant", "deployed"));

  std::atomic<bool> walk_done{false};
  base::Result<ImportResult> walked = base::Fail(base::NewError("not run"));
  std::thread walk([&] {
    walked = WalkInto(*walker, db);
    walk_done = true;
  });
  // Once the walk has committed its first group, import a transcript.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return walk_done || beside->ListSessions().value_or(std::vector<schema::Session>{}).size() > 0;
  }));
  ImportOptions o;
  o.SourceType = "codex";
  o.Path = transcript;
  auto imported = ImportFile(base::Context::Background(), beside.get(), o);
  const bool walk_still_running = !walk_done;
  walk.join();

  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->Messages, 2);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(walked->Sessions, kSessions);
  EXPECT_TRUE(walk_still_running) << "the import waited for the whole walk";
  EXPECT_EQ(beside->ListSessions().value_or(std::vector<schema::Session>{}).size(),
            static_cast<size_t>(kSessions + 1));
}

TEST(WalkGroupsTest, AWalkKilledBetweenGroupsIsCompletedByTheNext) {
  TempDir dir;
  const std::string db = dir.File("state.db");
  constexpr int kSessions = 400;
  ASSERT_TRUE(testing::WriteHermesSessions(db, kSessions));
  WalkBounds bounds(std::chrono::milliseconds(30), std::chrono::nanoseconds(0));

  auto clean_store = OpenStore(dir.File("clean.db"));
  auto clean_walk = WalkInto(*clean_store, db);
  ASSERT_TRUE(clean_walk) << clean_walk.error().message();
  const auto clean = sqlite::testing::ArchiveDigest(*clean_store);
  ASSERT_EQ(clean.size(), static_cast<size_t>(kSessions));

  const std::string archive = dir.File("strovia.db");
  { auto created = OpenStore(archive); }
  testing::CrashAt("importer.walk.between_groups", dir.File("crash"), [&] {
    auto store = sqlite::Store::Open(archive);
    if (store) (void)WalkInto(**store, db);
  });
  auto store = OpenStore(archive);
  // The first group is in the archive whole; the walk got no further.
  const size_t kept = sqlite::testing::ArchiveDigest(*store).size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<size_t>(kSessions));

  auto resumed = WalkInto(*store, db);
  ASSERT_TRUE(resumed) << resumed.error().message();
  sqlite::testing::ExpectSameArchive(sqlite::testing::ArchiveDigest(*store), clean);
}

}  // namespace
}  // namespace strovia::importer
