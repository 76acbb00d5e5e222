// A process stopped at the import's crash point: it reports itself, keeps
// the write lock while it hangs, and leaves no trace once it is killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "tests/support/wait.h"

namespace strovia::sqlite {
namespace {

constexpr char kPoint[] = "sqlite.import_session.after_session_row";

TEST(CrashPointTest, StopsInsideTheImportHoldingTheWriteLock) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  const std::string crash_dir = dir.path() + "/crash";
  {
    auto store = testing::OpenOrDie(path);
    ASSERT_TRUE(store);
    SessionImport base;
    base.Session = testing::MakeSession("base");
    ASSERT_TRUE(sqlite::ImportSession(*store, base));
  }

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(crashhook::kPointVar, kPoint, 1);
    setenv(crashhook::kDirVar, crash_dir.c_str(), 1);
    auto store = Store::Open(path);
    if (!store) _exit(2);
    SessionImport in;
    in.Session = testing::MakeSession("crashed");
    in.Messages = {testing::MakeMessage("crashed", 0, "never stored")};
    in.Chunks = {testing::MakeChunk("crashed", "crashed:c0", "never indexed")};
    (void)sqlite::ImportSession(**store, in);
    _exit(3);  // the point did not stop the import
  }

  std::string ready;
  (void)testsupport::WaitUntil(
      [&] {  // a child that never gets there fails below
        ready = testing::ReadFile(crash_dir + "/ready");
        return !ready.empty();
      },
      std::chrono::seconds(20));
  int status = 0;
  const bool exited = waitpid(child, &status, WNOHANG) == child;
  EXPECT_FALSE(exited) << "child exited with status " << WEXITSTATUS(status);
  EXPECT_EQ(ready, std::string(kPoint) + "\npid=" + std::to_string(child) + "\n");

  // The stopped import holds the write lock: another writer is refused.
  {
    auto db = sql::Connection::Open(path);
    ASSERT_TRUE(db);
    auto begin = db->Exec("BEGIN IMMEDIATE");
    ASSERT_FALSE(begin);
    EXPECT_EQ(sql::ErrorCode(begin.error()), 5 /* SQLITE_BUSY */) << begin.error().message();
  }

  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  auto store = testing::OpenOrDie(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(testing::QueryInt(*store, "SELECT COUNT(*) FROM sessions WHERE id = 'crashed'"), 0);
  EXPECT_EQ(testing::QueryInt(*store, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(testing::FTSMatches(*store, "indexed"), 0);
  EXPECT_EQ(testing::FTSIndexProblem(*store), "");
  EXPECT_EQ(testing::QueryText(*store, "SELECT v FROM store_meta WHERE k = 'sessions_revision'"),
            "1");
}

}  // namespace
}  // namespace strovia::sqlite
