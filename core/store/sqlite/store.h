// The archive store: the one handle through which the system reads and
// writes the SQLite archive.
//
//   auto store = TRY(sqlite::Store::Open(data_dir + "/strovia.db"));
//   TRY(store->ImportSession(import));
//
// Thread safety: a Store may be used from several threads at once; each call
// takes a connection of its own from a small pool, so readers never queue
// behind a writer (the write-ahead log lets them read during a write). The
// path ":memory:" keeps a single shared connection, and its calls take turns.
// Several processes may open the same file; the database's locking (WAL,
// BEGIN IMMEDIATE, a 5 s busy timeout) arbitrates their writes.
//
// Errors: every failure comes back wrapped with the words of the failing
// step. A missing row is reported either by ErrNotFound (tested by identity
// through the wrapping) or by a found flag, as each operation says. Every
// operation that writes more than one statement is all-or-nothing.
//
// Each family of operations lives in its own .cpp file in this directory;
// the internals they share are in internal.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/redaction_review.h"

namespace strovia::sqlite {

// The store's one not-found error, text "not found".
extern const base::Error ErrNotFound;

namespace internal {
class Pool;
class Conn;
struct StoreAccess;
}  // namespace internal

// ---- records of the session import ----

// New metadata for one stored message, named by all three identifying values;
// the map replaces the stored one as a whole.
struct MessageMetadataUpdate {
  std::string ID;
  std::string SessionID;
  int64_t Seq = 0;
  schema::StringMap Metadata;
};

struct SessionImport {
  schema::Session Session;
  std::vector<schema::Message> Messages;
  std::vector<MessageMetadataUpdate> MessageMetadataUpdates;
  std::vector<schema::Event> Events;
  std::vector<schema::Chunk> Chunks;
  std::vector<schema::RedactionFinding> RedactionFindings;
  // Refuse the import when the session, a message, a chunk or a finding id
  // is already stored ("restore conflict: existing <table> row").
  bool RejectExisting = false;
  // Delete the session's stored messages, events, chunks (with their
  // full-text rows and embeddings) and findings before writing.
  bool Replace = false;
};

// ---- records of chunks and embeddings ----

struct ChunkEmbedding {
  std::string ChunkID;
  std::string SessionID;
  std::string Version;  // the embedder's version name
  int64_t Dimensions = 0;
  std::vector<float> Vector;
  base::Time CreatedAt;
};

struct DiagnosticsStats {
  int64_t Sessions = 0;
  int64_t Messages = 0;
  int64_t Events = 0;
  int64_t Chunks = 0;
  int64_t RedactionFindings = 0;
  int64_t IndexedChunkTextBytes = 0;  // UTF-8 bytes of all chunk text
};

struct FTSAutomergeSetting {
  int64_t value = 0;
  bool present = false;  // false when the setting was never written
};

class Store {
 public:
  // ---- opening and closing (open.cpp, migrate.cpp) ----

  // Opens, sets up and migrates the archive at path, creating missing parent
  // directories with mode 0700; ":memory:" opens an in-memory database.
  // An archive of the earlier (Spaces) design and a file that is not a
  // database are refused without being changed.
  // The clock gives the times stamped on rows written without one.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   const base::Clock& clock = base::SystemClock());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection and reports the outcome; later calls fail.
  // REQUIRES: no call of this store is running.
  base::Status Close();
  // Brings the schema to its current form; idempotent. Open runs it.
  base::Status Migrate();

  // ---- session import (import.cpp) ----

  // Writes one session with its messages, metadata updates, events, chunks
  // and findings in one transaction, and advances the session revision by
  // one. Validation failures write nothing.
  base::Status ImportSession(const SessionImport& import);
  // Inserts or replaces findings by id in one transaction of their own. An
  // empty status is stored as "detected", a zero time as now.
  base::Status UpsertRedactionFindings(const std::vector<schema::RedactionFinding>& findings);

  // ---- chunks and the full-text index (chunks.cpp, fts.cpp) ----

  // Inserts or replaces chunks by id, keeping each chunk's full-text row
  // under the chunk's row id. All or nothing; an empty list does nothing.
  base::Status UpsertChunks(const std::vector<schema::Chunk>& chunks);
  // The chunks of a session by msg_start, msg_end, id; limit <= 0 means 20.
  base::Result<std::vector<schema::Chunk>> ListChunks(const std::string& session_id,
                                                      int64_t limit);
  // Rebuilds the full-text rows under the chunks' row ids once per archive.
  base::Status EnsureFTSAligned();
  base::Result<FTSAutomergeSetting> FTSAutomerge();
  base::Status SetFTSAutomerge(int64_t value);
  base::Status OptimizeFTS();

  // ---- embeddings (embeddings.cpp) ----

  // Inserts or replaces embeddings by (chunk id, version) in one transaction.
  base::Status UpsertChunkEmbeddings(const std::vector<ChunkEmbedding>& embeddings);
  // ErrNotFound (wrapped) when the chunk has no embedding of that version.
  base::Result<ChunkEmbedding> GetChunkEmbedding(const std::string& chunk_id,
                                                 const std::string& version);

  // ---- diagnostics (chunks.cpp) ----

  // Row counts and the byte length of all chunk text, in one query.
  base::Result<sqlite::DiagnosticsStats> DiagnosticsStats();

  // ---- risk events (risk_events.cpp) ----

  // Events whose risk is "medium", "high" or "critical", newest first (ties
  // by id); only those at or after `since` unless it is the zero time;
  // limit <= 0 means 50.
  base::Result<std::vector<schema::Event>> ListRiskEvents(const base::Time& since, int64_t limit);
  base::Result<int64_t> CountRiskEvents();
  // One session's events whose risk is neither empty nor "low", oldest first.
  base::Result<std::vector<schema::Event>> ListRiskEventsForSession(const std::string& session_id);
  // Per session named, the count of such events; sessions without any are
  // absent. One bound argument per id, so the list is bounded by SQLite's
  // limit on arguments.
  base::Result<std::map<std::string, int64_t>> CountRiskEventsBySession(
      const std::vector<std::string>& session_ids);
  // Every event, by session, time and id (for the exporter).
  base::Result<std::vector<schema::Event>> ListAllEvents();

  // ---- redaction review and purge (redactions.cpp, redaction_purge.cpp) ----

  // Findings joined with their sessions, newest first (ties by id); findings
  // whose session is gone are never returned. limit <= 0 means 50.
  base::Result<std::vector<RedactionReview>> ListRedactionFindings(int64_t limit);
  base::Result<std::vector<RedactionReview>> ListRedactionFindingsForSession(
      const std::string& session_id);
  // ErrNotFound (wrapped) when no finding has the id.
  base::Result<RedactionReview> GetRedactionFinding(const std::string& id);
  // Stores the normalised status word; any transition is allowed.
  base::Result<RedactionReview> UpdateRedactionStatus(const std::string& id,
                                                      std::string_view status);
  // Replaces the finding's secret in its message and in the chunks that cover
  // that message (full-text rows included) by "[PURGED:<rule id>]", and marks
  // the finding purged, in one transaction. The secret is located through the
  // finding's span, used only while it still bounds a match of the finding's
  // rule, and through the rule's redaction marker (messages restored from
  // cloud records). Purging a purged finding again succeeds with zero counts.
  base::Result<RedactionPurgeResult> PurgeRedactionFinding(const std::string& id);

 private:
  friend struct internal::StoreAccess;
  explicit Store(std::unique_ptr<internal::Pool> pool, const base::Clock& clock);

  // Helpers shared by the families; each runs on the caller's connection.
  base::Status MigrateOn(internal::Conn& conn);
  base::Status EnsureFTSAlignedOn(internal::Conn& conn);
  base::Status UpsertChunksTx(internal::Conn& conn, const std::vector<schema::Chunk>& chunks);
  base::Status UpsertFindingsTx(internal::Conn& conn,
                                const std::vector<schema::RedactionFinding>& findings);

  std::unique_ptr<internal::Pool> pool_;
  const base::Clock* clock_;
  // Set once the full-text rows are known to follow the chunks' row ids.
  std::atomic<bool> fts_aligned_{false};
};

}  // namespace strovia::sqlite
