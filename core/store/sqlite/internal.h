// Internals shared by the store's families of operations: the connection
// pool, the per-connection statement cache and the write-transaction helper.
// Not for use outside the packages that open namespace sqlite (their tests
// included); the families' own internals are core/store/tables/internal.h.
//
// Pattern of a write, run in the committer's transaction (committer.h):
//
//   Status UpsertThing(Tx& tx, ...) {
//     internal::Conn& conn = internal::StoreAccess::conn(tx);
//     auto st = TRY(conn.Prepare("INSERT ..."));                // cached, reset on scope exit
//     st->BindText(1, id);
//     return internal::RunStep(st, "upsert thing");
//   }
//
// and of a read, on the store or in a transaction alike:
//
//   Result<Thing> GetThing(Reader read, ...) {
//     auto lease = TRY(internal::Use(read));
//     ...
//   }
//
// One lease per operation: helpers take the Conn& of the caller's lease and
// never acquire another (the ":memory:" pool holds a single connection).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/sql/sql.h"
#include "core/store/sqlite/codec.h"
#include "core/store/sqlite/kept.h"
#include "core/store/sqlite/reader.h"
#include "core/store/sqlite/store.h"

namespace strovia::sqlite::internal {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr char kMemoryPath[] = ":memory:";

// A statement borrowed from a connection's cache. Going out of scope resets
// it (clearing its bindings and ending any read it holds open), so a cached
// SELECT never pins a snapshot. Do not borrow the same SQL twice at once.
class Stmt {
 public:
  explicit Stmt(sql::Statement* st) : st_(st) {}
  Stmt(Stmt&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt() {
    if (st_ != nullptr) st_->Reset();
  }
  sql::Statement* operator->() const { return st_; }
  sql::Statement& operator*() const { return *st_; }

 private:
  sql::Statement* st_;
};

// Who copies the write-ahead log into the archive file. Normally the
// connection that commits, once the log holds 1000 pages (SQLite's own
// rule); while background checkpoints are on, a thread with a connection of
// its own, so that a long run of commits never stops to copy and flush.
// Thread-safe.
class Checkpoints {
 public:
  explicit Checkpoints(std::string path) : path_(std::move(path)) {}
  ~Checkpoints();
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;

  // Makes this the log's keeper on a connection in WAL mode.
  void Install(sql::Connection& db);
  // Background checkpoints on until as many Stops; the first Start opens the
  // thread's connection ("open checkpoint connection: %w").
  base::Status Start();
  void Stop();

 private:
  static int Hook(void* self, sqlite3* db, const char* name, int frames);
  // Whether the background thread takes the commit's checkpoint.
  bool Offload(int frames);
  void StopLocked(std::unique_lock<std::mutex>& lock);
  void Run();

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;
  bool stopping_ = false;
  uint64_t requested_ = 0;  // checkpoints asked for
  uint64_t done_ = 0;       // the last request a finished checkpoint served
  // The log size in frames at which a commit waits for a checkpoint.
  std::atomic<int> max_frames_{16384};
  std::unique_ptr<sql::Connection> db_;
  std::thread thread_;
};

// One connection with the store's settings (foreign keys on, busy timeout
// 5000 ms, WAL once the archive has passed its design check) and its cache of
// prepared statements. Used by one thread at a time, through a Lease.
class Conn {
 public:
  explicit Conn(sql::Connection db, Checkpoints* checkpoints = nullptr)
      : db_(std::move(db)), checkpoints_(checkpoints) {}
  sql::Connection& db() { return db_; }

  // The statement for this constant SQL text, prepared on first use.
  base::Result<Stmt> Prepare(std::string_view sql);
  // The same, with a failure wrapped as "<what>: %w".
  base::Result<Stmt> Prepare(std::string_view sql, std::string_view what);
  // Finalizes every cached statement (before closing).
  void ClearCache() { cache_.clear(); }

  // Switches the journal to WAL unless done already, with the settings of a
  // connection to the write-ahead log. A reader's (`switch_journal` false)
  // takes the journal mode the archive has: switching it is a write.
  base::Status EnableWAL(bool switch_journal = true);

  // The pool's generation this connection was opened in (Pool::Renew).
  uint64_t generation() const { return generation_; }
  void set_generation(uint64_t g) { generation_ = g; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  sql::Connection db_;  // declared first: destroyed after the statements
  std::unordered_map<std::string, std::unique_ptr<sql::Statement>, Hash, std::equal_to<>> cache_;
  Checkpoints* checkpoints_;  // the pool's, installed with WAL; may be null
  bool wal_ = false;
  uint64_t generation_ = 0;
};

class Pool;
class WriteQueue;

// A connection borrowed from the pool, given back on destruction; or a write
// transaction's, which stays with it.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn, bool writes = false)
      : pool_(pool), owned_(std::move(conn)), conn_(owned_.get()), writes_(writes) {}
  explicit Lease(Conn* borrowed) : pool_(nullptr), conn_(borrowed) {}
  Lease(Lease&& o) noexcept
      : pool_(o.pool_), owned_(std::move(o.owned_)), conn_(o.conn_), writes_(o.writes_) {
    o.conn_ = nullptr;
  }
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_; }

 private:
  friend class Pool;
  Pool* pool_;
  std::unique_ptr<Conn> owned_;
  Conn* conn_;
  bool writes_ = false;  // the pool's writing connection
};

// Connections to one database. A file gets a connection per concurrent
// caller up to kMaxOpen (further callers wait for one to come back; a few are
// kept idle for reuse); ":memory:" has exactly one, which callers wait for in
// turn. Thread-safe.
class Pool {
 public:
  struct Options {
    // Connections take the archive's journal as they find it (a reader's).
    bool reading = false;
    // The name SQLite opens, when not the path: a "file:" URI.
    std::string uri;
  };
  // Opens the first connection at once, without switching it to WAL: the
  // caller checks the file's design first, then calls EnableWAL.
  static base::Result<std::unique_ptr<Pool>> Open(const std::string& path);
  static base::Result<std::unique_ptr<Pool>> Open(const std::string& path, Options options);
  ~Pool();

  // Runs on every connection opened from now on, after its settings; a
  // failure fails the open. Empty: none.
  void SetConnSetup(std::function<base::Status(Conn&)> setup);
  // Retires every connection: idle ones are closed now, leased ones when
  // they come back, so that every later lease has a connection opened from
  // now on (with the setup as it now is).
  void Renew();
  // A connection of the pool's settings that no lease will give out, for
  // work that must not see what the setup adds; closed by its destruction.
  base::Result<std::unique_ptr<Conn>> OpenDetached();

  // On a thread that holds an open write transaction of ":memory:", whose
  // one connection that transaction has, this fails rather than wait for
  // itself: the call was to be handed the transaction. Builds without
  // NDEBUG (the tests') fail so on a file's pool too.
  base::Result<Lease> Acquire();
  // The connection the write transactions take, one for the pool while it
  // is free: its page cache stays valid from one commit to the next, where
  // a connection another thread read on meanwhile must drop its cache and
  // read the pages again. Otherwise as Acquire.
  base::Result<Lease> AcquireWriter();
  // The threads that hold an open write transaction (Tx) of this pool's.
  void TxBegun(std::thread::id thread);
  void TxEnded(std::thread::id thread);
  bool HoldsTx(std::thread::id thread);
  // Every connection opened from now on is switched to WAL at set-up.
  void EnableWAL();
  // Closes the idle connections; leases given back later are closed too.
  base::Status Close();

  bool memory() const { return max_open_ == 1; }
  // Whether Acquire refuses a thread that holds a write transaction.
  bool ChecksTxThreads() const;
  // Null for ":memory:", which keeps no log.
  Checkpoints* checkpoints() { return checkpoints_.get(); }
  // The queue of this store's writers (committer.cpp).
  WriteQueue& queue();
  // What readers of this store decided and could not write back.
  KeptDecisions& kept() { return kept_; }

  // Connections a file database keeps open at most. The local API serves
  // requests on many threads; SQLite lets readers run side by side but
  // serializes writers, so more connections than this only cost memory (each
  // may cache up to 64 MiB of pages) and descriptors.
  static constexpr int kMaxOpen = 8;
  const std::string& path() const { return path_; }

 private:
  friend class Lease;
  Pool(std::string path, int max_open, Options options);
  base::Result<std::unique_ptr<Conn>> OpenConn(bool wal, uint64_t generation,
                                               const std::function<base::Status(Conn&)>& setup);
  void Release(std::unique_ptr<Conn> conn, bool writes);
  // Whether `conn` belongs to the current generation; one that does not is
  // closed (counted out of open_). REQUIRES: mu_ held by `lock`.
  bool Current(std::unique_ptr<Conn>& conn, std::unique_lock<std::mutex>& lock);

  const std::string path_;
  const int max_open_;
  const Options options_;
  static constexpr size_t kMaxIdle = 8;
  // Declared before the connections: their hooks point at it.
  const std::unique_ptr<Checkpoints> checkpoints_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  // The writing connection while no transaction has it (counted in open_,
  // not idle_); null until the first write transaction gives it back.
  std::unique_ptr<Conn> writer_;
  bool writer_leased_ = false;
  int open_ = 0;
  bool wal_ = false;
  bool closed_ = false;
  uint64_t generation_ = 0;
  std::function<base::Status(Conn&)> setup_;
  std::vector<std::thread::id> tx_threads_;  // one entry per open Tx
  std::unique_ptr<WriteQueue> queue_;
  KeptDecisions kept_;
};

// BEGIN IMMEDIATE, with failures worded "begin <what> tx: %w"; Commit's are
// "commit <what> tx: %w". Rolls back on destruction unless committed; the
// rollback's own failure is dropped, so the first error is the one reported.
class WriteTx {
 public:
  WriteTx(WriteTx&& o) noexcept = default;
  base::Status Commit();

 private:
  friend base::Result<WriteTx> BeginWrite(Conn& conn, std::string_view what);
  WriteTx(sql::Transaction tx, std::string_view what) : tx_(std::move(tx)), what_(what) {}
  std::optional<sql::Transaction> tx_;
  std::string_view what_;  // a constant
};
// For Tx::Begin (the committer's transactions) and the schema's migration
// as the store opens, before any writer can come; no writer begins one.
base::Result<WriteTx> BeginWrite(Conn& conn, std::string_view what);

// Steps a write statement to its end, wrapping a failure as "<what>: %w".
base::Status RunStep(Stmt& st, std::string_view what);

// ErrNotFound wrapped with what was missing: "not found: <what>", which
// unwraps to ErrNotFound. Build `what` with base::Quote for ids
// ("session \"abc\"").
inline base::Error NotFound(std::string_view what) {
  return base::WrapMessage(fmt::format("{}: {}", ErrNotFound.message(), what), ErrNotFound);
}

// Whether the table has a column of exactly that name (none when the table
// does not exist). Failures: "inspect %s columns: %w" and the like.
base::Result<bool> HasColumn(Conn& conn, std::string_view table, std::string_view column);
// Whether a table of that name exists. Failure: "inspect schema: %w".
base::Result<bool> HasTable(Conn& conn, std::string_view table);

// Lets the families of operations (in this package and in the packages of
// the store's other tables) and the tests reach the store's own state.
struct StoreAccess {
  static Pool& pool(Store& s) { return *s.pool_; }
  static const base::Clock& clock(Store& s) { return *s.clock_; }
  static std::atomic<bool>& fts_aligned(Store& s) { return s.fts_aligned_; }
  static KeptDecisions& kept(Store& s) { return s.pool_->kept(); }
  // The connection a write transaction owns.
  static Conn& conn(Tx& tx) { return **tx.lease_; }
  // A write transaction: the committer's, and tests'.
  static base::Result<Tx> Begin(Store& s, std::string_view what) { return Tx::Begin(s, what); }
  static base::Status PrepareWrite(Store& s) { return s.PrepareWrite(); }
  static base::Error ExplainWriteFailure(const Store& s, const base::Error& err) {
    return s.ExplainWriteFailure(err);
  }
};

// The connection an operation runs on: one of the pool's for a call of its
// own, or the transaction's, whose writes it then sees. Lets a family write
// an operation once for both (template <typename At> ... Use(at)).
inline base::Result<Lease> Use(Store& store) { return StoreAccess::pool(store).Acquire(); }
inline base::Result<Lease> Use(Tx& tx) { return Lease(&StoreAccess::conn(tx)); }
inline Store& StoreOf(Store& store) { return store; }
inline Store& StoreOf(Tx& tx) { return tx.store(); }
inline base::Result<Lease> Use(Reader r) {
  if (r.tx() != nullptr) return Lease(&StoreAccess::conn(*r.tx()));
  return StoreAccess::pool(r.store()).Acquire();
}

}  // namespace strovia::sqlite::internal
