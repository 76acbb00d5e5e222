// Background checkpoints: the log reaches the archive file while a writer
// keeps committing, guards overlap, and the commits take the work back when
// the last guard is gone.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "tests/support/wait.h"

namespace strovia::sqlite {
namespace {

// Sessions of one 64 KiB message each, one transaction apiece: 100 of them
// fill the log well past the 1000 pages at which a checkpoint is due.
void WriteSessions(Store& store, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    SessionImport in;
    const std::string id = "s" + std::to_string(i);
    in.Session = testing::MakeSession(id);
    in.Messages = {
        testing::MakeMessage(id, 0, std::string(64 * 1024, static_cast<char>('a' + i % 26)))};
    base::Status st = sqlite::ImportSession(store, in);
    ASSERT_TRUE(st) << st.error().message();
  }
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Waits (the tests' patience) for the archive file, which only checkpoints
// write, to exceed `bytes`.
bool ArchiveGrowsPast(const std::string& path, int64_t bytes) {
  return testsupport::WaitUntil([&] { return FileSize(path) > bytes; });
}

// A guard that the test ends when it chooses; empty when it did not start.
std::optional<BackgroundCheckpoints> Guard(Store& store) {
  auto started = store.CheckpointInBackground();
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return std::nullopt;
  return std::optional<BackgroundCheckpoints>(std::move(*started));
}

TEST(BackgroundCheckpointsTest, CopyTheLogWhileTheWriterCommits) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  auto store = testing::OpenOrDie(path);
  ASSERT_TRUE(store);
  const int64_t before = FileSize(path);
  {
    auto guard = store->CheckpointInBackground();
    ASSERT_TRUE(guard) << guard.error().message();
    WriteSessions(*store, 0, 100);
    EXPECT_TRUE(ArchiveGrowsPast(path, before + 4 * 1024 * 1024))
        << "archive " << FileSize(path) << " bytes, log " << FileSize(path + "-wal");
  }
  EXPECT_EQ(testing::QueryInt(*store, "SELECT count(*) FROM messages"), 100);
  ASSERT_TRUE(store->Close());
  auto reopened = testing::OpenOrDie(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(testing::QueryInt(*reopened, "SELECT count(*) FROM messages"), 100);
}

TEST(BackgroundCheckpointsTest, GuardsOverlapAndCommitsTakeOverAfterTheLast) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  auto store = testing::OpenOrDie(path);
  ASSERT_TRUE(store);
  std::optional<BackgroundCheckpoints> second;
  {
    auto first = store->CheckpointInBackground();
    ASSERT_TRUE(first);
    auto started = store->CheckpointInBackground();
    ASSERT_TRUE(started);
    second.emplace(std::move(*started));
  }
  // The first guard is gone; the second keeps the thread at work.
  const int64_t before = FileSize(path);
  WriteSessions(*store, 0, 100);
  EXPECT_TRUE(ArchiveGrowsPast(path, before + 4 * 1024 * 1024));
  second.reset();

  const int64_t after_guards = FileSize(path);
  // No guard: a commit past the checkpoint size copies the log itself, so
  // the archive has grown by the time the writes return.
  WriteSessions(*store, 100, 100);
  EXPECT_GT(FileSize(path), after_guards + 4 * 1024 * 1024);

  // And background checkpoints start again.
  const int64_t restart = FileSize(path);
  {
    auto again = store->CheckpointInBackground();
    ASSERT_TRUE(again);
    WriteSessions(*store, 200, 100);
    EXPECT_TRUE(ArchiveGrowsPast(path, restart + 4 * 1024 * 1024));
  }
  EXPECT_EQ(testing::QueryInt(*store, "SELECT count(*) FROM messages"), 300);
}

// The log reaches the archive whole when the last connection closes,
// whether the guard goes before the store closes or after it (the
// thread's connection is then the last).
TEST(BackgroundCheckpointsTest, TheLogIsCopiedWholeAtCloseHoweverTheThreadStops) {
  for (const bool guard_outlives_store : {false, true}) {
    SCOPED_TRACE(guard_outlives_store ? "guard outlives the store's connections"
                                      : "guard ends first");
    testing::TempDir dir;
    const std::string path = dir.path() + "/strovia.db";
    {
      auto store = testing::OpenOrDie(path);
      ASSERT_TRUE(store);
      std::optional<BackgroundCheckpoints> guard = Guard(*store);
      ASSERT_TRUE(guard);
      WriteSessions(*store, 0, 200);
      if (guard_outlives_store) {
        // The log copied whole (by a checkpoint of the test's own, not
        // busy with the thread's), then one session more, which starts the
        // log over and asks for no checkpoint: the thread is idle, the
        // log holds pages the archive lacks, and the thread's connection
        // is the last to close.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return testing::QueryText(*store, "PRAGMA wal_checkpoint(PASSIVE)") == "0"; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteSessions(*store, 200, 1);
        ASSERT_TRUE(store->Close());
        guard.reset();
      } else {
        guard.reset();
        ASSERT_TRUE(store->Close());
      }
    }
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"))
        << "log left at " << FileSize(path + "-wal") << " bytes";
    auto reopened = testing::OpenOrDie(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(testing::QueryInt(*reopened, "SELECT count(*) FROM messages"),
              guard_outlives_store ? 201 : 200);
    EXPECT_EQ(testing::QueryText(*reopened, "PRAGMA integrity_check"), "ok");
  }
}

TEST(BackgroundCheckpointsTest, InMemoryStoreHasNoLogToCopy) {
  auto store = testing::OpenOrDie(":memory:");
  ASSERT_TRUE(store);
  auto guard = store->CheckpointInBackground();
  ASSERT_TRUE(guard);
  WriteSessions(*store, 0, 3);
  EXPECT_EQ(testing::QueryInt(*store, "SELECT count(*) FROM messages"), 3);
}

}  // namespace
}  // namespace strovia::sqlite
