/*
 * Exercises opening an archive: the schema a fresh one gets, the settings and bounds of its
 * connection pool, the modes of its files, and how older, damaged or foreign files are treated.
 * Most tests build a starting file in a TempDir, through a raw sql::Connection or an earlier
 * store, and then open that path as a Store. Results are read back through the store's own pool,
 * or from the disk by stat and byte comparison. Inner scopes matter: they drop the connection that
 * prepared a file before the store opens it, except where a test needs a second opener to keep the
 * write-ahead log alive.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <chrono>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/base/sql/sql.h"
#include "core/store/layout/integrity.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import_state.h"
#include "tests/support/wait.h"

namespace strovia::sqlite {
namespace {

using testing::OpenOrDie;
using testing::QueryInt;
using testing::QueryText;
using testing::ReadFile;
using testing::TempDir;

// Matched as a prefix of the open error in RefusedFilesStayByteIdentical, so a change of the
// wording in the store must be repeated here.
constexpr char kLegacyMessage[] =
    "legacy Strovia archive uses the removed Spaces schema; delete the Strovia data folder and "
    "restart";

// Names of the schema objects of one kind: "table", "index", "view" or "trigger". Virtual tables
// and their shadow tables count as "table", and the automatic indexes behind primary keys count as
// "index". The lease is held until return, so the reading uses one connection throughout.
std::set<std::string> SchemaNames(Store& store, const char* type) {
  auto lease = internal::StoreAccess::pool(store).Acquire();
  EXPECT_TRUE(lease);
  auto st = (*lease)->db().Prepare("SELECT name FROM sqlite_master WHERE type = ?");
  EXPECT_TRUE(st);
  st->BindText(1, type);
  // A sorted set lets two schemas be compared with == whatever order their objects were created
  // in; AChangedLayoutIsMigratedAgain relies on that.
  std::set<std::string> names;
  while (*st->Step()) names.insert(std::string(st->ColumnText(0)));
  return names;
}

// Column names of a table, in order.
std::vector<std::string> Columns(sql::Connection& db, const std::string& table) {
  auto st = db.Prepare("PRAGMA table_info(" + table + ")");
  EXPECT_TRUE(st);
  std::vector<std::string> cols;
  while (*st->Step()) cols.emplace_back(st->ColumnText(1));
  return cols;
}

// Replaces whatever the path held. The stream is flushed and closed on return, so a following open
// sees all the bytes; an empty string leaves a file of zero length.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(OpenTest, FreshArchiveHasEveryTableAndIndex) {
  TempDir dir;
  auto store = OpenOrDie(dir.path() + "/strovia.db");
  ASSERT_TRUE(store);

  // The checks below ask for presence alone: a further table or index passes, a missing or renamed
  // one fails with its name printed.
  std::set<std::string> tables = SchemaNames(*store, "table");
  for (const char* t : {"archive_machine_labels",
                        "sources",
                        "sessions",
                        "session_sync_policies",
                        "messages",
                        "events",
                        "artifacts",
                        "chunks",
                        "chunks_fts",
                        "chunk_embeddings",
                        "redaction_findings",
                        "import_state",
                        "import_failures",
                        "sync_queue",
                        "daemon_health",
                        "store_meta",
                        "retention_audits",
                        "artifact_uploads",
                        "restore_manifests",
                        "restore_staging",
                        "source_offloads",
                        "source_offload_audits"}) {
    EXPECT_TRUE(tables.count(t)) << t;
  }
  std::set<std::string> indexes = SchemaNames(*store, "index");
  for (const char* i :
       {"idx_session_sync_policies_policy", "idx_chunks_session_id",
        "idx_chunk_embeddings_session_id", "idx_events_session_id", "idx_events_session_risks",
        "idx_events_risk_at", "idx_redaction_findings_session_id", "idx_sessions_retention",
        "idx_retention_audits_session_id", "idx_artifact_uploads_identity",
        "idx_artifact_uploads_state", "idx_restore_manifests_expiry", "idx_restore_staging_updated",
        "idx_restore_staging_identity", "idx_source_offloads_state",
        "idx_source_offload_audits_session_id"}) {
    EXPECT_TRUE(indexes.count(i)) << i;
  }
  // SQLite keeps the text of the CREATE statement, so this comparison is exact down to line breaks
  // and indentation. The content option makes FTS5 read the text from chunks_fts_source by
  // chunk_rowid instead of keeping its own copy, which is why no chunks_fts_content table may
  // appear.
  EXPECT_EQ(
      QueryText(*store, "SELECT sql FROM sqlite_master WHERE name = 'chunks_fts'"),
      "CREATE VIRTUAL TABLE chunks_fts USING fts5(\n  chunk_id UNINDEXED,\n  session_id "
      "UNINDEXED,\n  text,\n  content='chunks_fts_source',\n  content_rowid='chunk_rowid'\n)");
  // The text is stored once, in the chunks.
  EXPECT_EQ(SchemaNames(*store, "table").count("chunks_fts_content"), 0u);
  // The content source is a view, not a table, so it takes up no storage of its own.
  EXPECT_EQ(SchemaNames(*store, "view").count("chunks_fts_source"), 1u);
  // The index is partial: rows whose risk is empty or 'low' are left out of it. SQLite can use
  // such an index just for queries whose own condition implies this one.
  EXPECT_NE(
      QueryText(*store, "SELECT sql FROM sqlite_master WHERE name = 'idx_events_session_risks'")
          .find("WHERE risk NOT IN ('', 'low')"),
      std::string::npos);

  // raw_preserved and copy_kind come from the column step, so they follow
  // last_imported_at.
  auto lease = internal::StoreAccess::pool(*store).Acquire();
  ASSERT_TRUE(lease);
  std::vector<std::string> cols = Columns((*lease)->db(), "import_state");
  // Stops the test before the indexing below: with fewer than three columns, size() - 3 would wrap
  // around to a huge unsigned index.
  ASSERT_GE(cols.size(), 3u);
  EXPECT_EQ(cols.back(), "copy_kind");
  EXPECT_EQ(cols[cols.size() - 2], "raw_preserved");
  EXPECT_EQ(cols[cols.size() - 3], "last_imported_at");
  // An exact count, so adding a column to artifact_uploads means changing this number too.
  EXPECT_EQ(Columns((*lease)->db(), "artifact_uploads").size(), 32u);
}

// Every connection of the pool, not just the first, gets the settings.
TEST(OpenTest, EveryConnectionHasTheSettings) {
  TempDir dir;
  auto store = OpenOrDie(dir.path() + "/strovia.db");
  ASSERT_TRUE(store);
  internal::Pool& pool = internal::StoreAccess::pool(*store);
  // The leases are kept alive together, so the pool has to hand out three different connections.
  // Leases dropped at once could all be the same connection coming back.
  std::vector<internal::Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    leases.push_back(std::move(*lease));
  }
  for (size_t i = 0; i < leases.size(); ++i) {
    SCOPED_TRACE(i);
    sql::Connection& db = leases[i]->db();
    for (auto [pragma, want] :
         {std::pair{"PRAGMA foreign_keys", "1"}, std::pair{"PRAGMA journal_mode", "wal"}}) {
      auto st = db.Prepare(pragma);
      ASSERT_TRUE(st);
      ASSERT_TRUE(*st->Step());
      EXPECT_EQ(st->ColumnText(0), want) << pragma;
    }
  }
  // A writer waits for the lock: held by a connection of this process (no
  // other process to wait for), for the 5 s timeout, then it is refused.
  ASSERT_TRUE(leases[0]->db().Exec("BEGIN IMMEDIATE"));
  const auto start = std::chrono::steady_clock::now();
  base::Status second = leases[1]->db().Exec("BEGIN IMMEDIATE");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(second);
  // The limit lies 100 ms under the 5 s timeout, so a wait measured a little short still passes,
  // while a refusal that comes at once does not.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // Ends the write transaction before the lease goes back, so the connection does not return to
  // the pool still holding the write lock.
  ASSERT_TRUE(leases[0]->db().Exec("ROLLBACK"));
}

// Requests served on many threads share the pool: past kMaxOpen open
// connections a caller waits for one to come back, while a thread that
// already holds one is never made to wait for itself.
TEST(OpenTest, PoolBoundsItsConnectionsAcrossThreads) {
  TempDir dir;
  auto store = OpenOrDie(dir.path() + "/strovia.db");
  ASSERT_TRUE(store);
  internal::Pool& pool = internal::StoreAccess::pool(*store);

  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  std::vector<std::thread> holders;
  for (int i = 0; i < internal::Pool::kMaxOpen; ++i) {
    // Each thread takes a connection, counts itself and sleeps until release is set. The wait
    // gives up mu, so the others can count themselves too. The lock is declared after the lease
    // and so is released first; the connection goes back after that.
    holders.emplace_back([&] {
      auto lease = pool.Acquire();
      EXPECT_TRUE(lease);
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    // Going on before all kMaxOpen leases are out would let the waiter below get a connection
    // within the bound, and the test would prove nothing.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testsupport::kPatience,
                            [&] { return holding == internal::Pool::kMaxOpen; }));
  }

  std::atomic<bool> got{false};
  // Zero means the waiter has not started yet; the kernel thread id is needed to look up what that
  // thread sleeps on.
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = ::gettid();
    auto lease = pool.Acquire();
    EXPECT_TRUE(lease);
    got = true;
  });
  // Either it got a connection, or it sleeps inside the pool waiting for one.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    // Looks for a futex whose address lies inside the pool object, so a thread asleep for some
    // other reason does not count as waiting for a connection.
    return got || (waiter_tid != 0 && testsupport::WaitsOnFutexIn(waiter_tid, &pool, sizeof pool));
  })) << "the caller past the bound neither got a connection nor waited for one";
  // The holders cannot let go before release is set, so a connection obtained by now would be one
  // more than kMaxOpen.
  EXPECT_FALSE(got) << "a caller past the bound got a connection of its own";

  {
    // release is changed under mu, so a holder cannot test it, find it false and then miss the
    // notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : holders) t.join();
  waiter.join();
  EXPECT_TRUE(got);

  // One thread may nest leases past the bound without deadlocking.
  std::vector<internal::Lease> nested;
  // All of these leases are held by this one thread, and the last two go past the bound. If the
  // pool made the thread wait here, no other thread could wake it.
  for (int i = 0; i < internal::Pool::kMaxOpen + 2; ++i) {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease);
    nested.push_back(std::move(*lease));
  }
}

// Each plain SQLite connection to ":memory:" has a private database of its own. A pool that opened
// a second one would find no store_meta table there, let alone the probe row.
TEST(OpenTest, MemoryKeepsOneDatabaseAndCreatesNoDirectory) {
  auto store = OpenOrDie(":memory:");
  ASSERT_TRUE(store);
  EXPECT_TRUE(internal::StoreAccess::pool(*store).memory());
  testing::ExecOrDie(*store, "INSERT INTO store_meta(k, v) VALUES('probe', 'x')");
  // A second call must land on the same in-memory database.
  EXPECT_EQ(QueryText(*store, "SELECT v FROM store_meta WHERE k = 'probe'"), "x");
  struct stat st;
  // The name must not have been taken for a file path, which would leave a file called ":memory:"
  // in the working directory.
  EXPECT_NE(stat(":memory:", &st), 0);
}

TEST(OpenTest, CreatesMissingParentsPrivately) {
  TempDir dir;
  std::string path = dir.path() + "/a/b/strovia.db";
  auto store = OpenOrDie(path);
  ASSERT_TRUE(store);
  // Both levels were missing, so both are checked: an intermediate directory must be as private as
  // the one that holds the archive.
  for (const std::string& d : {dir.path() + "/a", dir.path() + "/a/b"}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    // The mask 0777 drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // An existing directory keeps its mode.
  chmod(dir.path().c_str(), 0755);
  auto again = OpenOrDie(dir.path() + "/other.db");
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Permission bits of a path. If stat fails, the test is marked as failed and the zeroed struct
// gives mode 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(OpenTest, ArchiveLogAndSharedMemoryFilesArePrivate) {
  TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  // A umask that lets everyone read, as a user's shell may have.
  const mode_t old_mask = umask(022);
  auto store = OpenOrDie(path);
  // The umask belongs to the whole process, so it is put back as soon as the open is done and
  // before any assertion can leave the test.
  umask(old_mask);
  ASSERT_TRUE(store);
  // In WAL mode a write goes to the log first, so after it the -wal and -shm files exist and hold
  // data as private as the archive's.
  testing::ExecOrDie(*store, "INSERT INTO store_meta(k, v) VALUES('probe', 'secret')");
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    SCOPED_TRACE(file);
    // SQLite's usual creation mode 0644 under umask 022 stays 0644, so 0600 shows that the store
    // narrows the files itself.
    EXPECT_EQ(ModeOf(file), 0600u);
  }
}

// An archive that an earlier version left readable by everyone, open in
// another process (so its log and shared memory exist), is narrowed when
// opened: every file, and nothing in it changes.
TEST(OpenTest, WiderArchiveFilesAreNarrowedOnOpen) {
  TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  ASSERT_TRUE(OpenOrDie(path));
  // Stays open to the end of the test. SQLite removes the -wal and -shm files when the last
  // connection closes cleanly, and then there would be nothing to narrow.
  auto other = sql::Connection::Open(path);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(other->Exec("INSERT INTO store_meta(k, v) VALUES('probe', 'kept')"));
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    ASSERT_EQ(chmod(file.c_str(), 0644), 0) << file;
  }

  auto store = OpenOrDie(path);
  ASSERT_TRUE(store);
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ModeOf(file), 0600u);
  }
  // The row was written through the other connection and may still be in the log alone, so this
  // also shows that the log remained usable.
  EXPECT_EQ(QueryText(*store, "SELECT v FROM store_meta WHERE k = 'probe'"), "kept");
}

// A new archive gets large pages; an archive made before keeps the page
// size it was written with, its rows readable and writable.
TEST(OpenTest, PageSizeOfNewAndExistingArchives) {
  TempDir dir;
  const std::string fresh = dir.path() + "/fresh.db";
  {
    auto store = OpenOrDie(fresh);
    ASSERT_TRUE(store);
    EXPECT_EQ(QueryInt(*store, "PRAGMA page_size"), 16384);
  }
  // An empty file left by a failed first open is still a new archive.
  const std::string empty = dir.path() + "/empty.db";
  // A file of zero length has no header and so no page size yet; the store can still choose one.
  WriteFile(empty, "");
  {
    auto store = OpenOrDie(empty);
    ASSERT_TRUE(store);
    EXPECT_EQ(QueryInt(*store, "PRAGMA page_size"), 16384);
  }
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal);
    const std::string old = dir.path() + (wal ? "/old-wal.db" : "/old.db");
    {
      auto db = sql::Connection::Open(old);
      ASSERT_TRUE(db);
      // Must come before the first table and before WAL mode: the page size takes effect while the
      // database is still empty, and in WAL mode it cannot be changed at all.
      ASSERT_TRUE(db->Exec("PRAGMA page_size = 4096"));
      if (wal) {
        ASSERT_TRUE(db->Exec("PRAGMA journal_mode = WAL"));
      }
      ASSERT_TRUE(db->Exec("CREATE TABLE store_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL)"));
      ASSERT_TRUE(db->Exec("INSERT INTO store_meta(k, v) VALUES('probe', 'kept')"));
    }
    // The second round opens a file that the store has already migrated and written to. That is
    // also why the insert is OR REPLACE: the key 'more' exists by then.
    for (int round = 0; round < 2; ++round) {
      auto store = OpenOrDie(old);
      ASSERT_TRUE(store);
      EXPECT_EQ(QueryInt(*store, "PRAGMA page_size"), 4096);
      EXPECT_EQ(QueryText(*store, "SELECT v FROM store_meta WHERE k = 'probe'"), "kept");
      testing::ExecOrDie(*store, "INSERT OR REPLACE INTO store_meta(k, v) VALUES('more', 'x')");
    }
    auto db = sql::Connection::Open(old);
    ASSERT_TRUE(db);
    // Yields a single row, "ok", when nothing is wrong, and otherwise rows describing the damage.
    auto check = db->Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(*check->Step());
    EXPECT_EQ(check->ColumnText(0), "ok");
  }
}

TEST(OpenTest, ErrorsBeforeTheDatabase) {
  auto empty = Store::Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sqlite path is required");

  TempDir dir;
  WriteFile(dir.path() + "/file", "x");
  // "file" is a regular file, so no directory can be made below it. The reason after the prefix
  // comes from the system, so the test fixes the prefix alone.
  auto blocked = Store::Open(dir.path() + "/file/sub/strovia.db");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("create sqlite parent dir: ", 0), 0u)
      << blocked.error().message();
}

TEST(OpenTest, ReopenChangesNothing) {
  TempDir dir;
  std::string path = dir.path() + "/strovia.db";
  {
    auto store = OpenOrDie(path);
    ASSERT_TRUE(store);
    testing::ExecOrDie(*store, "INSERT INTO store_meta(k, v) VALUES('probe', 'kept')");
    ASSERT_TRUE(store->Close());
  }
  auto store = OpenOrDie(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(QueryText(*store, "SELECT v FROM store_meta WHERE k = 'probe'"), "kept");
  EXPECT_TRUE(store->Migrate());
  // Four original columns and six later ones, the same ten that OldImportStateGainsItsLaterColumns
  // lists for an upgraded table.
  EXPECT_EQ(QueryInt(*store, "SELECT COUNT(*) FROM pragma_table_info('import_state')"), 10);
}

// An open that finds the archive as this build last migrated it takes it
// as it is; any change of the schema since (another program's, an older
// release's) has the next open migrate it again.
TEST(OpenTest, AChangedLayoutIsMigratedAgain) {
  TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  // Reads the mark by which an open recognises an archive it need not migrate again.
  auto mark = [&](Store& store) {
    return QueryText(store, "SELECT v FROM store_meta WHERE k = 'layout_checked'");
  };
  // Two opens before the baseline is taken: the first builds the schema, and the next, finding
  // nothing to change, can leave the mark.
  for (int i = 0; i < 2; ++i) {
    auto store = OpenOrDie(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Close());
  }
  auto store = OpenOrDie(path);
  ASSERT_TRUE(store);
  const std::string checked = mark(*store);
  ASSERT_NE(checked, "");
  const std::set<std::string> indexes = SchemaNames(*store, "index");
  const std::set<std::string> triggers = SchemaNames(*store, "trigger");
  // Each entry is applied to a fully migrated archive, and the archive must come back to the
  // baseline before the next entry is applied.
  const struct {
    std::string name;
    std::string sql;
  } changes[] = {
      {"an index dropped", "DROP INDEX idx_chunks_session_id"},
      // Earlier builds indexed the chunks by session twice.
      {"an index of an earlier build",
       "CREATE INDEX idx_chunks_session_chunk ON chunks(session_id, id)"},
      {"a trigger dropped", "DROP TRIGGER session_secrets_on_purge"},
      {"the mark of another build",
       "UPDATE store_meta SET v = 'another 1' "
       "WHERE k = 'layout_checked'; DROP INDEX idx_chunks_session_id"},
  };
  ASSERT_TRUE(store->Close());
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    {
      auto changed = OpenOrDie(path);
      ASSERT_TRUE(changed);
      // Made after the open has finished, so nothing repairs the change until the next open.
      testing::ExecOrDie(*changed, c.sql);
      ASSERT_TRUE(changed->Close());
    }
    // Migrated again at the first open, and marked at the next one, which
    // finds nothing to change.
    for (int i = 0; i < 2; ++i) {
      auto again = OpenOrDie(path);
      ASSERT_TRUE(again);
      // Compares whole sets, so the dropped index must be back and the surplus
      // idx_chunks_session_chunk must be gone.
      EXPECT_EQ(SchemaNames(*again, "index"), indexes);
      EXPECT_EQ(SchemaNames(*again, "trigger"), triggers);
      ASSERT_TRUE(again->Close());
    }
    auto again = OpenOrDie(path);
    ASSERT_TRUE(again);
    EXPECT_NE(mark(*again), "");
    // Matters for the last entry, where a foreign mark must be replaced and not merely be present.
    EXPECT_NE(mark(*again), "another 1");
    ASSERT_TRUE(again->Close());
  }
}

TEST(OpenTest, OldImportStateGainsItsLaterColumns) {
  TempDir dir;
  std::string path = dir.path() + "/strovia.db";
  {
    // Builds the old layout without the store, so that no migration touches it before the open
    // under test.
    auto db = sql::Connection::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->Exec("CREATE TABLE import_state (source_type TEXT NOT NULL, source_path TEXT NOT NULL, "
                 "watermark TEXT NOT NULL DEFAULT '', last_imported_at TEXT NOT NULL, "
                 "PRIMARY KEY(source_type, source_path));"
                 "INSERT INTO import_state(source_type, source_path, watermark, last_imported_at) "
                 "VALUES('codex', '/x.jsonl', 'w1', '2026-01-02T10:00:00.000000000Z'),"
                 "('codex', '/d/restored-source-artifacts/session-1.jsonl', '', "
                 "'2026-01-02T10:00:00.000000000Z'),"
                 "('import', '/d/restored-source-artifacts/pulled-s1-0123.jsonl', '', "
                 "'2026-01-02T10:00:00.000000000Z');"
                 "CREATE TABLE artifact_uploads (id TEXT PRIMARY KEY, source_type TEXT NOT NULL, "
                 "source_path TEXT NOT NULL, source_id TEXT NOT NULL, "
                 "source_session_id TEXT NOT NULL DEFAULT '', generation INTEGER NOT NULL, "
                 "kind TEXT NOT NULL, content_type TEXT NOT NULL, captured_at TEXT NOT NULL, "
                 "state TEXT NOT NULL, next_retry_at TEXT NOT NULL DEFAULT '', "
                 "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)"));
  }
  auto store = OpenOrDie(path);
  ASSERT_TRUE(store);
  {
    auto lease = internal::StoreAccess::pool(*store).Acquire();
    ASSERT_TRUE(lease);
    // Later columns are appended, so here last_imported_at is fourth, while in a fresh archive it
    // stands just before raw_preserved. Code that reads this table should name its columns and not
    // count on their position.
    EXPECT_EQ(Columns((*lease)->db(), "import_state"),
              (std::vector<std::string>{
                  "source_type", "source_path", "watermark", "last_imported_at", "parser_version",
                  "parse_offset", "prefix_hash", "session_id", "raw_preserved", "copy_kind"}));
    std::vector<std::string> uploads = Columns((*lease)->db(), "artifact_uploads");
    ASSERT_GE(uploads.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(uploads.end() - 3, uploads.end()),
        (std::vector<std::string>{"lexical_ready", "semantic_ready", "semantic_model_version"}));
  }
  // The added columns take defaults in the old row: 'w1', '', 0, '', '', 0, '' joined by bars
  // gives "w1||0|||0|". A NULL in one of them would make the whole expression NULL, so this also
  // shows that none is.
  EXPECT_EQ(QueryText(*store,
                      "SELECT watermark || '|' || parser_version || '|' || parse_offset || '|' || "
                      "prefix_hash || '|' || session_id || '|' || raw_preserved || '|' || "
                      "copy_kind FROM import_state WHERE source_path = '/x.jsonl'"),
            "w1||0|||0|");
  // Rows written before kinds were kept read as those releases told them.
  const struct {
    const char* type;
    const char* path;
    copies::CopyKind want;
  } kinds[] = {
      {"codex", "/x.jsonl", copies::CopyKind::AgentFile},
      {"codex", "/d/restored-source-artifacts/session-1.jsonl", copies::CopyKind::RestoredCopy},
      {"import", "/d/restored-source-artifacts/pulled-s1-0123.jsonl", copies::CopyKind::PulledCopy},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    // These rows were inserted without a kind, and the first still has an empty copy_kind, so the
    // kind has to be worked out from what the old row does hold.
    auto state = GetImportState(*store, k.type, k.path);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->Kind, k.want);
  }
}

// A file that must not be touched: the legacy design and a non-database.
TEST(OpenTest, RefusedFilesStayByteIdentical) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros leave the function with a plain return. The
    // connections are local to each function, so the file is closed before its bytes are read.
    std::function<void(const std::string&)> make;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"legacy spaces archive",
       [](const std::string& path) {
         auto db = sql::Connection::Open(path);
         ASSERT_TRUE(db);
         ASSERT_TRUE(
             db->Exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, space_id TEXT NOT NULL);"
                      "INSERT INTO sessions VALUES('s1', 'space');"));
       },
       kLegacyMessage},
      {"legacy archive with an unmerged write-ahead log",
       [](const std::string& path) {
         auto db = sql::Connection::Open(path);
         ASSERT_TRUE(db);
         // The table is created after this, so both it and the row stay in the log when the
         // connection closes without a checkpoint. The space_id column can then be found only by
         // reading the log, which the refusal must do without merging it.
         ASSERT_TRUE(db->Exec("PRAGMA journal_mode = WAL"));
         ASSERT_TRUE(db->Exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, space_id TEXT)"));
         // As after a crash of the old program: its last writes are only in the log.
         sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         ASSERT_TRUE(db->Exec("INSERT INTO sessions VALUES('s1', 'space')"));
       },
       kLegacyMessage},
      {"not a database",
       [](const std::string& path) {
         // SQLite reads the header at the first access and not at the open itself, so the failure
         // shows up in the first inspection of the schema, as the expected prefix says.
         WriteFile(path, std::string(4096, 'z') + "this is not a database at all");
       },
       "inspect sessions columns: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path() + "/strovia.db";
    c.make(path);
    std::string before = ReadFile(path);
    // Guards the comparison below: two empty readings would match and prove nothing.
    ASSERT_FALSE(before.empty());
    struct stat st;
    // Whether the log exists is recorded apart from its bytes, so an open that leaves an empty log
    // behind, or removes one, is noticed as well.
    const bool wal_before = stat((path + "-wal").c_str(), &st) == 0;
    const std::string wal_bytes = ReadFile(path + "-wal");

    auto store = Store::Open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message().rfind(c.want_prefix, 0), 0u) << store.error().message();
    EXPECT_TRUE(ReadFile(path) == before) << "the file changed";
    EXPECT_TRUE(ReadFile(path + "-wal") == wal_bytes) << "the log changed";
    EXPECT_EQ(stat((path + "-wal").c_str(), &st) == 0, wal_before) << "the WAL file changed";
  }
}

// SQLite's bare text for an archive it may not write gives way to the
// reason and the place; the wrapping before it stays, and so does the
// identity of the original error.
TEST(OpenTest, ArchiveWriteProblemReplacesTheBareCause) {
  // Made from the result code without a connection, so the message is SQLite's standard text for
  // that code.
  const base::Error bare = sql::MakeError(nullptr, SQLITE_CANTOPEN);
  ASSERT_EQ(bare.message(), "unable to open database file");
  const base::Error wrapped = base::Wrap(bare, "inspect sessions columns");
  const struct {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"wrapped", wrapped,
       "inspect sessions columns: archive directory /ro is not writable (read-only file system)"},
      {"bare", bare, "archive directory /ro is not writable (read-only file system)"},
      {"text that does not end with its cause",
       base::WrapMessage("open failed (" + bare.message() + ")", bare),
       "open failed (unable to open database file): archive directory /ro is not writable "
       "(read-only file system)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When the message ends with the bare cause, that ending is replaced. In the third case a
    // closing bracket follows the cause, so nothing is cut and the problem is added after a colon.
    const base::Error got = WithArchiveWriteProblem(
        c.err, "archive directory /ro is not writable (read-only file system)");
    EXPECT_EQ(got.message(), c.want);
    EXPECT_TRUE(base::Is(got, c.err));
    // The SQLite code must survive the rewording, so callers can still tell the error by its code.
    EXPECT_EQ(sql::ErrorCode(got), SQLITE_CANTOPEN);
  }

  TempDir dir;
  // An empty result means no problem was found. An in-memory archive has no directory to check,
  // and in the next case the directory is writable although the archive does not exist yet.
  EXPECT_EQ(ArchiveWriteProblem(":memory:"), "");
  EXPECT_EQ(ArchiveWriteProblem(dir.path() + "/strovia.db"), "");
  EXPECT_EQ(
      ArchiveWriteProblem(dir.path() + "/missing/strovia.db"),
      "archive directory " + dir.path() + "/missing is not writable (no such file or directory)");
}

TEST(OpenTest, CloseReportsAndLaterCallsFail) {
  TempDir dir;
  auto store = OpenOrDie(dir.path() + "/strovia.db");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Close());
  // Closing twice is allowed and succeeds again, so a caller need not track whether the store was
  // closed. A later query fails with an error instead of opening the archive anew.
  EXPECT_TRUE(store->Close());
  EXPECT_FALSE(store->DiagnosticsStats());
}

}  // namespace
}  // namespace strovia::sqlite
