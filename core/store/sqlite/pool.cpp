#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/sqlite/write_queue.h"

namespace strovia::sqlite::internal {

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = TRY(db_.Prepare(sql));
    it = cache_.emplace(std::string(sql), std::make_unique<sql::Statement>(std::move(st))).first;
  }
  return Stmt(it->second.get());
}

base::Result<Stmt> Conn::Prepare(std::string_view sql, std::string_view what) {
  auto st = Prepare(sql);
  if (!st) return base::Fail(base::Wrap(st.error(), what));
  return st;
}

base::Status Conn::EnableWAL(bool switch_journal) {
  if (wal_) return base::Ok();
  if (switch_journal) {
    // A new archive is laid out in 16 KiB pages: a quarter of the pages to
    // write, log and index for the same rows, and a smaller file. It takes
    // only before the first table is written; an existing archive keeps its
    // own page size (a write-ahead log fixes it until a VACUUM).
    TRY(db_.Exec("PRAGMA page_size = 16384"));
    TRY(db_.Exec("PRAGMA journal_mode = WAL"));
  }
  // With the write-ahead log, NORMAL still keeps the archive consistent after
  // any crash; only the last commits before a power loss may roll back, and
  // the import state rolls back with them, so the next pass re-imports them.
  // Syncing on every commit instead halves import speed.
  TRY(db_.Exec("PRAGMA synchronous = NORMAL"));
  TRY(db_.SetCheckpointOnClose(true));
  // Statement journals (the pages a single write statement may have to undo)
  // stay in memory: an upsert or a full-text insert touching more than a
  // few pages otherwise spills them to a temporary file, which costs a
  // quarter of a large import's time in write calls.
  TRY(db_.Exec("PRAGMA temp_store = MEMORY"));
  // A writer's page cache of up to 64 MiB (filled only as pages are used):
  // with the default 2 MiB, the transaction of one large transcript spills
  // its dirty index pages to the log and writes many of them again, doubling
  // the import's write calls. A reader's writes are small, and a server
  // keeps a connection for each of its busy threads: 8 MiB each keeps a
  // long-lived server near its idle size after a burst of reads.
  TRY(db_.Exec(switch_journal ? "PRAGMA cache_size = -65536" : "PRAGMA cache_size = -8192"));
  // What the log file keeps of its size once it starts over; a long import
  // lets it grow further between checkpoints (checkpoint.cpp).
  TRY(db_.Exec("PRAGMA journal_size_limit = 67108864"));
  if (checkpoints_ != nullptr) checkpoints_->Install(db_);
  wal_ = true;
  return base::Ok();
}

namespace {

// Leases the calling thread holds, of any pool. A thread that already holds
// one and asks for another (a store operation built from others) is never
// made to wait for the bound: it could be waiting for itself.
thread_local int tls_leases_held = 0;

}  // namespace

Lease::~Lease() {
  if (owned_ != nullptr) {
    --tls_leases_held;
    pool_->Release(std::move(owned_), writes_);
  }
}

base::Result<std::unique_ptr<Pool>> Pool::Open(const std::string& path) {
  return Open(path, Options{});
}

base::Result<std::unique_ptr<Pool>> Pool::Open(const std::string& path, Options options) {
  const int max_open = path == kMemoryPath ? 1 : kMaxOpen;
  std::unique_ptr<Pool> pool(new Pool(path, max_open, std::move(options)));
  auto conn = TRY(pool->OpenConn(/*wal=*/false, 0, nullptr));
  pool->idle_.push_back(std::move(conn));
  pool->open_ = 1;
  return pool;
}

Pool::Pool(std::string path, int max_open, Options options)
    : path_(std::move(path)),
      max_open_(max_open),
      options_(std::move(options)),
      checkpoints_(max_open == 1 ? nullptr : std::make_unique<Checkpoints>(path_)),
      queue_(std::make_unique<WriteQueue>()) {}

Pool::~Pool() { (void)Close(); }  // nobody is left to hear a failure

WriteQueue& Pool::queue() { return *queue_; }

// Only settings that leave the file as it is: the journal mode is switched
// (and merging the log on close allowed) once the file has passed the design
// check.
base::Result<std::unique_ptr<Conn>> Pool::OpenConn(
    bool wal, uint64_t generation, const std::function<base::Status(Conn&)>& setup) {
  sql::OpenOptions options;
  options.busy_timeout_ms = kBusyTimeoutMs;
  options.gather_log_writes = true;
  options.uri = !options_.uri.empty();
  // A lease is a connection's one user at a time, so SQLite's own lock
  // around every call of it (binding a value included) is work for nothing:
  // a few percent of the writer's time in an import.
  options.flags |= SQLITE_OPEN_NOMUTEX;
  auto db = TRY(sql::Connection::Open(options.uri ? options_.uri : path_, options));
  // In place of the plain timeout: a writer waits on while another live
  // process holds the lock, and says which (see lock_wait.h).
  ::sqlite3_busy_handler(db.handle(), WaitForWriteLock, const_cast<std::string*>(&path_));
  TRY(db.Exec("PRAGMA foreign_keys = ON"));
  // Until the design check has passed, closing must not merge a log left by
  // another program into the file: a refused archive stays byte for byte.
  TRY(db.SetCheckpointOnClose(false));
  auto conn = std::make_unique<Conn>(std::move(db), checkpoints_.get());
  conn->set_generation(generation);
  if (wal) TRY(conn->EnableWAL(!options_.reading));
  if (setup) TRY(setup(*conn));
  return conn;
}

void Pool::SetConnSetup(std::function<base::Status(Conn&)> setup) {
  std::lock_guard lock(mu_);
  setup_ = std::move(setup);
}

void Pool::Renew() {
  std::vector<std::unique_ptr<Conn>> retired;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    retired.swap(idle_);
    if (writer_ != nullptr) retired.push_back(std::move(writer_));
    open_ -= static_cast<int>(retired.size());
  }
  cv_.notify_all();
  for (auto& conn : retired) conn->ClearCache();  // closed as they go
}

base::Result<std::unique_ptr<Conn>> Pool::OpenDetached() {
  bool wal = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::NewError("sql: database is closed"));
    wal = wal_;
    generation = generation_;
  }
  return OpenConn(wal, generation, nullptr);
}

bool Pool::Current(std::unique_ptr<Conn>& conn, std::unique_lock<std::mutex>& lock) {
  if (conn->generation() == generation_) return true;
  --open_;
  std::unique_ptr<Conn> retired = std::move(conn);
  lock.unlock();
  retired.reset();
  lock.lock();
  return false;
}

bool Pool::ChecksTxThreads() const {
#ifdef NDEBUG
  return memory();
#else
  // In checked builds a file's pool refuses too: the call would read
  // without the transaction's writes, a mistake that goes unseen until
  // those writes matter.
  return true;
#endif
}

base::Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  if (ChecksTxThreads() && std::find(tx_threads_.begin(), tx_threads_.end(),
                                     std::this_thread::get_id()) != tx_threads_.end()) {
    return base::Fail(base::NewError(
        "sql: the calling thread holds the archive's write transaction: a call in it takes the "
        "transaction (sqlite::Tx), not the store"));
  }
  for (;;) {
    if (closed_) return base::Fail(base::NewError("sql: database is closed"));
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (!Current(conn, lock)) continue;
      ++tls_leases_held;
      return Lease(this, std::move(conn));
    }
    if (open_ < max_open_ || (tls_leases_held > 0 && !memory())) break;
    if (writer_ != nullptr) {
      // Every other connection is out: the writer's serves too, as any.
      auto conn = std::move(writer_);
      if (!Current(conn, lock)) continue;
      ++tls_leases_held;
      return Lease(this, std::move(conn));
    }
    cv_.wait(lock);
  }
  ++open_;
  const bool wal = wal_;
  const uint64_t generation = generation_;
  const std::function<base::Status(Conn&)> setup = setup_;
  lock.unlock();
  auto conn = OpenConn(wal, generation, setup);
  if (!conn) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return base::Fail(conn.error());
  }
  ++tls_leases_held;
  return Lease(this, std::move(*conn));
}

base::Result<Lease> Pool::AcquireWriter() {
  if (memory()) return Acquire();  // its one connection is every caller's
  bool mine = false;
  {
    std::unique_lock lock(mu_);
    // While another thread's transaction has it (one waiting for the lock,
    // say), a transaction takes any connection.
    if (!closed_ && !writer_leased_) {
      writer_leased_ = true;
      mine = true;
      if (writer_ != nullptr) {
        auto conn = std::move(writer_);
        if (Current(conn, lock)) {
          ++tls_leases_held;
          return Lease(this, std::move(conn), /*writes=*/true);
        }
      }
    }
  }
  auto lease = Acquire();
  if (!mine) return lease;
  if (!lease) {
    std::lock_guard lock(mu_);
    writer_leased_ = false;
    return lease;
  }
  // The first write transaction: the connection it took becomes the
  // writer's.
  lease.value().writes_ = true;
  return lease;
}

void Pool::Release(std::unique_ptr<Conn> conn, bool writes) {
  // A connection must come back outside any transaction; one that did not
  // (an operation that forgot its guard) is rolled back here, best effort.
  if (conn->db().InTransaction()) (void)conn->db().Exec("ROLLBACK");
  std::unique_lock lock(mu_);
  if (writes) writer_leased_ = false;
  if (!closed_ && !Current(conn, lock)) {
    cv_.notify_one();
    return;
  }
  if (writes) {
    if (!closed_) {
      writer_ = std::move(conn);
      lock.unlock();
      cv_.notify_one();
      return;
    }
  }
  if (closed_ || idle_.size() >= kMaxIdle) {
    --open_;
    lock.unlock();
    conn.reset();
    cv_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

void Pool::TxBegun(std::thread::id thread) {
  std::lock_guard lock(mu_);
  tx_threads_.push_back(thread);
}

void Pool::TxEnded(std::thread::id thread) {
  std::lock_guard lock(mu_);
  auto it = std::find(tx_threads_.begin(), tx_threads_.end(), thread);
  if (it != tx_threads_.end()) tx_threads_.erase(it);
}

bool Pool::HoldsTx(std::thread::id thread) {
  std::lock_guard lock(mu_);
  return std::find(tx_threads_.begin(), tx_threads_.end(), thread) != tx_threads_.end();
}

void Pool::EnableWAL() {
  std::lock_guard lock(mu_);
  wal_ = true;
}

base::Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    idle.swap(idle_);
    if (writer_ != nullptr) idle.push_back(std::move(writer_));
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  base::Status result = base::Ok();
  for (auto& conn : idle) {
    conn->ClearCache();
    base::Status st = conn->db().Close();
    if (!st && result) result = st;
  }
  return result;
}

base::Result<WriteTx> BeginWrite(Conn& conn, std::string_view what) {
  auto tx = sql::Transaction::Begin(conn.db(), sql::Transaction::Mode::kWrite);
  if (!tx) return base::Fail(base::Wrapf(tx.error(), "begin {} tx", what));
  return WriteTx(std::move(*tx), what);
}

base::Status WriteTx::Commit() {
  if (!tx_)
    return base::Fail(
        base::Wrapf(base::NewError("transaction already finished"), "commit {} tx", what_));
  base::Status st = tx_->Commit();
  if (!st) return base::Fail(base::Wrapf(st.error(), "commit {} tx", what_));
  return base::Ok();
}

base::Status RunStep(Stmt& st, std::string_view what) {
  base::Status r = st->Run();
  if (!r) return base::Fail(base::Wrap(r.error(), what));
  return base::Ok();
}

base::Result<bool> HasColumn(Conn& conn, std::string_view table, std::string_view column) {
  // Not cached: it runs a few times per open, and the table name is one of
  // our constants.
  auto st = conn.db().Prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return base::Fail(base::Wrapf(st.error(), "inspect {} columns", table));
  // The first step is part of the query (a file that is not a database
  // fails here); a failure on a later row ends the iteration.
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(
          base::Wrapf(row.error(), "{} {} columns", first ? "inspect" : "iterate", table));
    }
    if (!*row) return false;
    if (st->ColumnText(1) == column) return true;
  }
}

base::Result<bool> HasTable(Conn& conn, std::string_view table) {
  auto st = conn.db().Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!st) return base::Fail(base::Wrap(st.error(), "inspect schema"));
  st->BindText(1, table);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "inspect schema"));
  return *row;
}

}  // namespace strovia::sqlite::internal
