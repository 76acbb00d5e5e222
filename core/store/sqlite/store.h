// The archive store: the one handle through which the system reads and
// writes the SQLite archive.
//
//   auto store = TRY(sqlite::Store::Open(data_dir + "/strovia.db"));
//   TRY(sqlite::ImportSession(*store, import));
//
// Thread safety: a Store may be used from several threads at once; each call
// takes a connection of its own from a small pool, so readers never queue
// behind a writer (the write-ahead log lets them read during a write). The
// path ":memory:" keeps a single shared connection, and its calls take turns.
// Several processes may open the same file; the database's locking (WAL,
// BEGIN IMMEDIATE, a 5 s busy timeout) arbitrates their writes.
//
// Errors: every failure comes back wrapped with the words of the failing
// step. A lookup that finds nothing fails with ErrNotFound wrapped with the
// kind and id of what was missing ("not found: session \"abc\""); callers
// test for it by identity (base::Is), or turn it into an empty optional with
// IfFound. Every operation that writes more than one statement is
// all-or-nothing.
//
// This package is the store's handle: the connection pool, write
// transactions (tx.h) and checkpoints. Opening and migrating (Open, Migrate, in open.cpp), the
// schema, the full-text index's layout and the integrity checks are
// core/store/layout. Each family of tables has a header and a source of its
// own, and every family has one shape: free functions in namespace sqlite
// whose first parameter is the Store& they run on, named as the operation
// reads (sqlite::ListChunks(store, id, 20)). A family's header declares Store
// through not_found.h and does not include this file, so a change to one
// family recompiles only its users. The archive's tables are families in
// core/store/tables (import.h, chunks.h, embeddings.h, risk_events.h,
// redaction_review.h, import_digests.h, import_state.h, artifacts.h,
// daemon_health.h); search is core/store/search; the cloud ledgers are
// core/store/cloudledger; sync batches, which turn the archive into wire
// records, are core/syncbatch. The families share the internals in
// internal.h and core/store/tables/internal.h. The session and message reads,
// the chunks as they may leave the archive and the row counts of every table
// remain methods below, implemented in core/store/tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/archive_state.h"
#include "core/store/sqlite/not_found.h"
#include "core/store/sqlite/reader.h"
#include "core/store/sqlite/tx.h"

namespace strovia::sqlite {

namespace internal {
class Pool;
class Conn;
class Lease;
class Checkpoints;
struct StoreAccess;
}  // namespace internal

// ---- records of chunks and embeddings ----

struct DiagnosticsStats {
  int64_t Sessions = 0;
  int64_t Messages = 0;
  int64_t Events = 0;
  int64_t Chunks = 0;
  int64_t RedactionFindings = 0;
  int64_t IndexedChunkTextBytes = 0;  // UTF-8 bytes of all chunk text
};

// Background checkpoints, on while this lives (see
// Store::CheckpointInBackground). Move-only.
class BackgroundCheckpoints {
 public:
  explicit BackgroundCheckpoints(internal::Checkpoints* c) : c_(c) {}
  BackgroundCheckpoints(BackgroundCheckpoints&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  BackgroundCheckpoints& operator=(BackgroundCheckpoints&&) = delete;
  ~BackgroundCheckpoints();

 private:
  internal::Checkpoints* c_;
};

// How a process uses the archive it opens.
enum class Access {
  // A writer's (import, capture, the commands that change the archive): the
  // layout is brought to this build's as the archive opens, waiting for the
  // write lock as every writer waits, and a line says what was upgraded
  // (where lock waits are said, LockWaitReport).
  kWrite,
  // A reader's (search, pack, ask, export): the archive is read as it is
  // found, never upgraded and never waited for. Where its layout is older
  // than this build's, what it lacks reads as empty (a table) or as its
  // default (a column), and no write is made to it: what a read decides that
  // it would write back stays with the reader. An archive this process may
  // not write (a read-only mount, a file of another account, a directory
  // without write permission) is read all the same.
  kRead,
  // A server's that mostly reads (the MCP server, the local API): opened as
  // a reader; its first write that may wait for the lock (not what a read
  // writes back) brings the layout to this build's first, as a writer,
  // within that write's wait.
  kServe,
};

class Store {
 public:
  // ---- opening and closing (core/store/layout/open.cpp) ----

  // Opens, sets up and migrates the archive at path, creating missing parent
  // directories with mode 0700; ":memory:" opens an in-memory database.
  // An archive of the earlier (Spaces) design and a file that is not a
  // database are refused without being changed.
  // The clock gives the times stamped on rows written without one.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   const base::Clock& clock = base::SystemClock());
  // The same for `access`: Open above is kWrite. A reader that finds no
  // archive at path makes a new one, as a writer does.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, Access access,
                                                   const base::Clock& clock = base::SystemClock());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection and reports the outcome; later calls fail.
  // REQUIRES: no call of this store is running.
  base::Status Close();
  // Brings the schema to its current form; idempotent. Open runs it for a
  // writer.
  base::Status Migrate();
  // Whether the archive was found with a layout older than this build's and
  // is read as it is (a reader's or a server's open; false once a server's
  // write has upgraded it).
  bool ReadsOlderLayout() const { return older_layout_.load(); }
  // For a long run of writes (an import pass): until the guard is gone, a
  // thread of its own copies the write-ahead log into the archive, instead
  // of the commit that fills it stopping to copy and flush. Guards may
  // overlap. An in-memory store has no log: its guard does nothing.
  // Error: "open checkpoint connection: %w".
  // REQUIRES: the guard is gone before Close.
  base::Result<BackgroundCheckpoints> CheckpointInBackground();

  // ---- chunks as they may leave the archive (chunk_secrets.cpp) ----

  // Chunks as they may leave the archive (chunk_secrets.cpp): each chunk's
  // text with every secret of the messages it was cut from redacted, also
  // where a cut leaves only a part of one; symbols that hold any part of a
  // secret left out; file paths and commands redacted the same way.
  base::Status RedactChunks(std::vector<schema::Chunk>& chunks);

  // ---- diagnostics (chunks.cpp) ----

  // Row counts and the byte length of all chunk text, in one query.
  base::Result<sqlite::DiagnosticsStats> DiagnosticsStats();

  // ---- session and message reads (sessions_read.cpp) ----

  // ErrNotFound (wrapped, "not found: session %q") when no session has the id.
  base::Result<schema::Session> GetSession(const std::string& id);
  // Every session, by id.
  base::Result<std::vector<schema::Session>> ListSessions();
  // Newest update first, then latest start, then id; limit <= 0 means 20.
  base::Result<std::vector<schema::Session>> ListRecentSessions(int64_t limit);
  // One count per stored source type, by type.
  base::Result<std::vector<SourceSessionCount>> CountSessionsBySource();
  // The session's messages by seq; ErrNotFound (wrapped, "not found: session
  // %q") for an unknown session.
  base::Result<std::vector<schema::Message>> ListMessages(const std::string& session_id);
  // The message with the highest seq; ErrNotFound (wrapped) when none.
  base::Result<schema::Message> GetLastMessage(const std::string& session_id);
  // The text, untrimmed, of the first "user" message that is not blank; ""
  // when there is none.
  base::Result<std::string> FirstUserMessageText(const std::string& session_id);
  // Rows of one of the archive's main tables, named exactly; any other name
  // is refused with "unsupported table %q" before a query runs.
  base::Result<int64_t> CountRows(std::string_view table);
  // Grows by one with every session import and every title change that
  // changed a row; 0 on a new archive.
  base::Result<int64_t> SessionRevision();
  // Sets titles by session id in one transaction; unknown ids are ignored.
  // The revision grows by one when any row changed.
  base::Status UpdateSessionTitles(const std::map<std::string, std::string>& titles);

 private:
  friend struct internal::StoreAccess;
  explicit Store(std::unique_ptr<internal::Pool> pool, const base::Clock& clock);

  // Helpers shared by the families; each runs on the caller's connection.
  base::Status MigrateOn(internal::Conn& conn);
  // A reader's open: the layout as it is found (open.cpp).
  base::Status OpenToRead();
  // Before a write transaction begins: a reader's store refuses while it
  // reads an older layout, a server's upgrades it (open.cpp).
  base::Status PrepareWrite();
  // A failure to begin writing, said as the archive's: a read-only one
  // names itself and why (open.cpp).
  base::Error ExplainWriteFailure(const base::Error& err) const;

  std::unique_ptr<internal::Pool> pool_;
  const base::Clock* clock_;
  std::string path_;
  Access access_ = Access::kWrite;
  // Set once the full-text rows are known to follow the chunks' row ids.
  std::atomic<bool> fts_aligned_{false};
  std::atomic<bool> older_layout_{false};
  std::mutex upgrade_mu_;  // one upgrade of a server's at a time
};

// The session and message reads, on the store or in a write transaction
// (as its writes left the rows); the methods above read on the store.
base::Result<schema::Session> GetSession(Reader read, const std::string& id);
base::Result<std::vector<schema::Message>> ListMessages(Reader read, const std::string& session_id);
base::Result<schema::Message> GetLastMessage(Reader read, const std::string& session_id);
// Store::UpdateSessionTitles in the caller's transaction.
base::Status UpdateSessionTitles(Tx& tx, const std::map<std::string, std::string>& titles);

}  // namespace strovia::sqlite
