#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "tests/support/temp_dir.h"

namespace strovia::sql {
namespace {

using testsupport::TempDir;

// A database in write-ahead-log mode as the archive sets it up, its log
// written through the gathering VFS or the default one.
Connection OpenLogged(const std::string& path, bool gather) {
  OpenOptions options;
  options.gather_log_writes = gather;
  options.busy_timeout_ms = 5000;
  auto db = Connection::Open(path, options);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return Connection();
  EXPECT_TRUE(
      db->Exec("PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; "
               "PRAGMA synchronous = NORMAL"));
  return std::move(*db);
}

int64_t QueryOne(Connection& db, const char* sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return -1;
  auto row = st->Step();
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? st->ColumnInt64(0) : -1;
}

std::string IntegrityOf(Connection& db) {
  auto st = db.Prepare("PRAGMA integrity_check");
  if (!st) return st.error().message();
  auto row = st->Step();
  if (!row) return row.error().message();
  return std::string(st->ColumnText(0));
}

// What a crash at this moment would leave: the database and its log as they
// are in the files, opened elsewhere so that SQLite recovers the log from the
// file alone (checking every frame's checksum). Returns "rows sum" or the
// problem.
std::string WhatTheFilesHold(const std::string& path, const std::string& copy_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(copy_dir);
  const std::string copy = copy_dir + "/copy.db";
  fs::remove(copy);
  fs::remove(copy + "-wal");
  fs::remove(copy + "-shm");
  fs::copy_file(path, copy);
  if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", copy + "-wal");
  auto db = Connection::Open(copy);
  if (!db) return db.error().message();
  const std::string check = IntegrityOf(*db);
  if (check != "ok") return check;
  return std::to_string(QueryOne(*db, "SELECT count(*) FROM t")) + " " +
         std::to_string(QueryOne(*db, "SELECT coalesce(sum(length(b) + v), 0) FROM t"));
}

TEST(GatherLogTest, TheArchiveConnectionsUseIt) {
  TempDir dir;
  Connection db = OpenLogged(dir.path() + "/a.db", true);
  ASSERT_TRUE(db.valid());
  sqlite3_vfs* vfs = nullptr;
  ASSERT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
  ASSERT_NE(vfs, nullptr);
  EXPECT_STREQ(vfs->zName, GatherLogVFS());
  EXPECT_NE(GatherLogVFS(), nullptr);
}

// Every commit is in the files when COMMIT returns, whatever the writes
// before it: the log catches up at the commit, not later.
TEST(GatherLogTest, EveryCommitIsInTheFilesWhenItReturns) {
  TempDir dir;
  const std::string path = dir.path() + "/a.db";
  Connection db = OpenLogged(path, true);
  ASSERT_TRUE(db.valid());
  ASSERT_TRUE(db.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, b BLOB)"));
  int64_t rows = 0, sum = 0;
  struct Case {
    const char* name;
    const char* sql;  // run inside one transaction
    bool commit;
    int64_t rows, sum;  // added when committed
  };
  const Case cases[] = {
      {"one small row", "INSERT INTO t(v, b) VALUES(1, x'00')", true, 1, 2},
      {"more pages than the buffer holds",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
       "INSERT INTO t(v, b) SELECT i, randomblob(10000) FROM n",
       true, 40, 400000 + 820},
      {"rolled back", "INSERT INTO t(v, b) SELECT v, b FROM t", false, 0, 0},
      // A cache of two pages spills to the log mid-transaction; the pages are
      // read back from it and written again, which rewrites frames in place
      // and their checksums at the commit.
      {"spilled, read back and rewritten",
       "PRAGMA cache_size = 2; "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
       "INSERT INTO t(v, b) SELECT 0, randomblob(3000) FROM n; "
       "UPDATE t SET v = v + 1 WHERE v = 0; "
       "UPDATE t SET b = randomblob(3000) WHERE length(b) = 3000",
       true, 200, 200 * 3001},
      {"after the spill", "PRAGMA cache_size = -65536; INSERT INTO t(v, b) VALUES(5, x'0102')",
       true, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db.Exec(c.sql));
    ASSERT_TRUE(db.Exec(c.commit ? "COMMIT" : "ROLLBACK"));
    if (c.commit) rows += c.rows, sum += c.sum;
    EXPECT_EQ(WhatTheFilesHold(path, dir.path() + "/copy"),
              std::to_string(rows) + " " + std::to_string(sum));
  }
}

// Waits for a child process and returns its exit status (-signal when killed).
int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// A second process and a checkpointing connection read while one process
// writes through the buffer: every snapshot they see is a whole commit.
TEST(GatherLogTest, AnotherProcessReadsWhileOneWrites) {
  TempDir dir;
  const std::string path = dir.path() + "/a.db";
  {
    Connection db = OpenLogged(path, true);
    ASSERT_TRUE(
        db.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, b BLOB);"
                "CREATE TABLE c(n INTEGER, s INTEGER); INSERT INTO c VALUES(0, 0)"));
  }
  constexpr int kCommits = 150;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Connection db = OpenLogged(path, true);
    for (int i = 1; i <= kCommits; ++i) {
      const std::string sql = "BEGIN IMMEDIATE; INSERT INTO t(v, b) VALUES(" + std::to_string(i) +
                              ", randomblob(" + std::to_string(2000 + 997 * (i % 40)) +
                              ")); UPDATE c SET n = n + 1, s = s + " + std::to_string(i) +
                              "; COMMIT";
      if (!db.Exec(sql)) _exit(2);
    }
    _exit(0);
  }
  std::atomic<bool> done = false;
  std::thread checkpoints([&] {
    auto db = Connection::Open(path);
    while (db && !done.load()) {
      sqlite3_wal_checkpoint_v2(db->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      usleep(500);
    }
  });
  bool reaped = false;
  struct Stop {  // also when an assertion ends the test early
    std::atomic<bool>& done;
    std::thread& thread;
    pid_t child;
    bool& reaped;
    ~Stop() {
      done = true;
      thread.join();
      if (!reaped) kill(child, SIGKILL), Reap(child);
    }
  } stop{done, checkpoints, child, reaped};
  auto reader = Connection::Open(path, OpenOptions{.busy_timeout_ms = 5000});
  ASSERT_TRUE(reader);
  int64_t seen = 0;
  int snapshots = 0;
  for (bool last = false; !last;) {
    int status = 0;
    last = waitpid(child, &status, WNOHANG) != 0;
    reaped = last;
    if (last) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(reader->Exec("BEGIN"));
    const int64_t n = QueryOne(*reader, "SELECT count(*) FROM t");
    const int64_t s = QueryOne(*reader, "SELECT coalesce(sum(v), 0) FROM t");
    ASSERT_EQ(QueryOne(*reader, "SELECT n FROM c"), n);
    ASSERT_EQ(QueryOne(*reader, "SELECT s FROM c"), s);
    ASSERT_EQ(s, n * (n + 1) / 2);
    ASSERT_GE(n, seen);
    ASSERT_TRUE(reader->Exec("COMMIT"));
    seen = n;
    ++snapshots;
  }
  EXPECT_EQ(seen, kCommits);
  EXPECT_EQ(IntegrityOf(*reader), "ok");
  EXPECT_GT(snapshots, 1);
}

// kill -9 right after a COMMIT returned, or in the middle of a transaction
// whose frames are still in the buffer: the files hold every commit made,
// and nothing of the one that was not.
TEST(GatherLogTest, KilledProcessLeavesEveryCommitAndNothingElse) {
  for (bool mid_transaction : {false, true}) {
    SCOPED_TRACE(mid_transaction);
    TempDir dir;
    const std::string path = dir.path() + "/a.db";
    {
      Connection db = OpenLogged(path, true);
      ASSERT_TRUE(db.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, b BLOB)"));
    }
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    constexpr int kCommits = 12;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Connection db = OpenLogged(path, true);
      char go = 0;
      for (int i = 1; i <= kCommits; ++i) {
        // Small frames: several commits' worth fit in the buffer.
        if (!db.Exec("INSERT INTO t(v, b) VALUES(1, randomblob(100))")) _exit(2);
        if (write(to_parent[1], "c", 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(3);
      }
      if (!db.Exec("BEGIN IMMEDIATE; INSERT INTO t(v, b) VALUES(1, randomblob(20000)); "
                   "INSERT INTO t(v, b) VALUES(1, randomblob(30000))")) {
        _exit(2);
      }
      if (write(to_parent[1], "m", 1) != 1) _exit(3);
      pause();
      _exit(0);
    }
    close(to_parent[1]);
    close(to_child[0]);
    const int stop_at = mid_transaction ? kCommits + 1 : kCommits / 2;
    char got = 0;
    for (int i = 1; i <= stop_at; ++i) {
      ASSERT_EQ(read(to_parent[0], &got, 1), 1);
      if (i < stop_at) {
        ASSERT_EQ(write(to_child[1], "g", 1), 1);
      }
    }
    kill(child, SIGKILL);
    EXPECT_EQ(Reap(child), -SIGKILL);
    close(to_parent[0]);
    close(to_child[1]);
    const int64_t committed = mid_transaction ? kCommits : kCommits / 2;
    EXPECT_EQ(WhatTheFilesHold(path, dir.path() + "/copy"),
              std::to_string(committed) + " " + std::to_string(committed * 101));
  }
}

// A log that cannot grow (a file size limit, as a full disk) fails the commit
// that could not be written, with the code the default VFS gives, and leaves
// every earlier commit readable.
TEST(GatherLogTest, ALogThatCannotGrowFailsTheCommitAsTheDefaultVFSDoes) {
  int default_code = -1;
  for (bool gather : {false, true}) {
    SCOPED_TRACE(gather);
    TempDir dir;
    const std::string path = dir.path() + "/a.db";
    {
      Connection db = OpenLogged(path, gather);
      ASSERT_TRUE(db.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, b BLOB)"));
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{3 << 20, 3 << 20};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      Connection db = OpenLogged(path, gather);
      int commits = 0;
      for (;; ++commits) {
        auto st = db.Exec("INSERT INTO t(v, b) VALUES(1, randomblob(45000))");
        if (!st) {
          const int result[2] = {commits, ErrorCode(st.error())};
          _exit(write(out[1], result, sizeof result) == sizeof result ? 0 : 3);
        }
      }
    }
    close(out[1]);
    int result[2] = {0, 0};
    EXPECT_EQ(read(out[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    close(out[0]);
    EXPECT_EQ(Reap(child), 0);
    EXPECT_GT(result[0], 10);
    if (gather) {
      EXPECT_EQ(result[1], default_code);
    } else {
      default_code = result[1];
      EXPECT_NE(default_code, SQLITE_OK);
    }
    EXPECT_EQ(WhatTheFilesHold(path, dir.path() + "/copy"),
              std::to_string(result[0]) + " " + std::to_string(result[0] * 45001));
    // And the archive goes on once there is room.
    Connection db = OpenLogged(path, gather);
    ASSERT_TRUE(db.Exec("INSERT INTO t(v, b) VALUES(1, x'00')"));
    EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM t"), result[0] + 1);
    EXPECT_EQ(IntegrityOf(db), "ok");
  }
}

}  // namespace
}  // namespace strovia::sql
