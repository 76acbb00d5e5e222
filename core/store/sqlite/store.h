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
// step. A lookup that finds nothing fails with ErrNotFound wrapped with the
// kind and id of what was missing ("not found: session \"abc\""); callers
// test for it by identity (base::Is), or turn it into an empty optional with
// IfFound. Every operation that writes more than one statement is
// all-or-nothing.
//
// Each family of operations lives in its own .cpp file in this directory;
// the internals they share are in internal.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/not_found.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/redaction_review.h"
#include "core/store/sqlite/archive_state.h"
#include "core/store/sqlite/search.h"

namespace strovia::sqlite {

namespace internal {
class Pool;
class Conn;
class Lease;
class Checkpoints;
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

// The calling thread's writes joined into one transaction while this lives
// (see Store::GroupWrites). Move-only.
class WriteGroup {
 public:
  WriteGroup(internal::Pool* pool, std::unique_ptr<internal::Lease> lease);
  WriteGroup(WriteGroup&& o) noexcept;
  WriteGroup& operator=(WriteGroup&&) = delete;
  // Rolls back whatever was not committed.
  ~WriteGroup();
  // Commits the group's writes; the group is over either way. Error:
  // "commit write group tx: %w".
  base::Status Commit();
  // With guards off, the operations' own transactions are no savepoints
  // (each of which copies every page it changes aside): an operation that
  // fails may then leave part of its writes, and only rolling back the
  // whole group undoes them. On at the start.
  void Guard(bool on);

 private:
  void End();
  internal::Pool* pool_;
  std::unique_ptr<internal::Lease> lease_;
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
  // For a long run of writes (an import pass): until the guard is gone, a
  // thread of its own copies the write-ahead log into the archive, instead
  // of the commit that fills it stopping to copy and flush. Guards may
  // overlap. An in-memory store has no log: its guard does nothing.
  // Error: "open checkpoint connection: %w".
  // REQUIRES: the guard is gone before Close.
  base::Result<BackgroundCheckpoints> CheckpointInBackground();
  // For many small writes in a row (an import pass): until the group is
  // committed or gone, every call of this store on the calling thread runs
  // on one connection inside one write transaction, each operation's own
  // transaction becoming a savepoint of it, so that an operation that fails
  // still undoes only its own writes. The calling thread's reads see the
  // group's writes; other connections see them once it commits. Calls on
  // other threads take other connections (an in-memory store, which has
  // one, makes them wait for the group's end).
  // A group open on another thread makes this one wait for its end; one
  // open on the calling thread fails it.
  // Error: "begin write group tx: %w".
  // REQUIRES: no operation of the calling thread opens a transaction of its
  // own but through the store's helper.
  base::Result<WriteGroup> GroupWrites();
  // Whether the calling thread has a write group open.
  bool InWriteGroup() const;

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
  // The ids of the sessions of a source type that hold messages but no
  // chunk (a write interrupted between the two), in id order.
  base::Result<std::vector<std::string>> ListChunklessSessions(std::string_view source_type);
  base::Result<std::vector<schema::Chunk>> ListChunks(const std::string& session_id,
                                                      int64_t limit);
  // Chunks as they may leave the archive (chunk_secrets.cpp): each chunk's
  // text with every secret of the messages it was cut from redacted, also
  // where a cut leaves only a part of one; symbols that hold any part of a
  // secret left out; file paths and commands redacted the same way.
  base::Status RedactChunks(std::vector<schema::Chunk>& chunks);
  // Rebuilds the full-text rows under the chunks' row ids once per archive.
  base::Status EnsureFTSAligned();
  // ErrNotFound (wrapped) when the setting was never written.
  base::Result<int64_t> FTSAutomerge();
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
  // One session's events with their columns as stored (type and risk are not
  // parsed, so an unclassified event is read too), in no particular order.
  // (events_read.cpp)
  base::Result<std::vector<schema::Event>> ListSessionEventsAsStored(const std::string& session_id);

  // ---- redaction review and purge (redactions.cpp, redaction_purge.cpp) ----

  // Findings joined with their sessions, newest first (ties by id); findings
  // whose session is gone are never returned. limit <= 0 means 50.
  base::Result<std::vector<RedactionReview>> ListRedactionFindings(int64_t limit);
  // One session's findings, in the same order; a blank id is refused and an
  // unknown session fails with ErrNotFound (wrapped, "not found: session %q").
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

  // ---- session import digests (import_digests.cpp) ----

  // Records (or replaces) the digest of a session that exists; an absent
  // session records nothing.
  base::Status RecordSessionImportDigest(const SessionImportDigest& digest);
  // The recorded digests of one source type, by session id.
  base::Result<std::vector<SessionImportDigest>> ListSessionImportDigests(
      std::string_view source_type);

  // ---- import state and import failures (import_state.cpp) ----

  // Inserts or replaces the state of (type, path); a zero time becomes now.
  base::Status UpsertImportState(const ImportState& state);
  // ErrNotFound (wrapped) when the source was never recorded.
  base::Result<ImportState> GetImportState(std::string_view source_type,
                                                            std::string_view source_path);
  // By source type, then path.
  base::Result<std::vector<ImportState>> ListImportStates();
  // The states of the files whose imports wrote the session, by source type
  // then path.
  base::Result<std::vector<ImportState>> ListImportStatesOfSession(std::string_view session_id);
  base::Status UpsertImportFailure(const ImportFailure& failure);
  // Deleting an absent failure succeeds.
  base::Status DeleteImportFailure(std::string_view source_type, std::string_view source_path);
  // By source type, then path.
  base::Result<std::vector<ImportFailure>> ListImportFailures();

  // ---- artifacts (artifacts.cpp) ----

  // Inserts or replaces artifacts by id in one transaction; all or nothing.
  base::Status UpsertArtifacts(const std::vector<schema::Artifact>& artifacts);
  // ErrNotFound (wrapped, "not found: artifact %q") when no artifact has the id.
  base::Result<schema::Artifact> GetArtifact(const std::string& id);
  // The session's artifacts by id.
  base::Result<std::vector<schema::Artifact>> ListArtifacts(const std::string& session_id);
  // Artifacts whose metadata "raw_mutable" is "true", by id.
  base::Result<std::vector<schema::Artifact>> ListMutableRawArtifacts();
  // Raw-source artifacts ("kind" "raw_source") of sessions of that source
  // type, oldest first, then by id.
  base::Result<std::vector<schema::Artifact>> ListRawSourceArtifactsBySource(
      std::string_view source_type);
  // Every non-empty artifact local path and import-failure blob path, once
  // each, in no particular order.
  base::Result<std::vector<std::string>> ListReferencedBlobPaths();
  // Artifacts with a remote key.
  base::Result<int64_t> CountRemoteArtifacts();

  // ---- daemon health and machine labels (daemon_health.cpp) ----

  // Writes the whole row in one statement (defaults: see DaemonHealth).
  base::Status UpsertDaemonHealth(const DaemonHealth& health);
  // The row "local"; ErrNotFound (wrapped) when the daemon never wrote it.
  base::Result<DaemonHealth> GetDaemonHealth();
  // Stores each entry's label under its id in one transaction; entries with
  // a blank id or label are skipped. Only ID and Label are read.
  base::Status RememberMachineLabels(const std::vector<LocalMachine>& machines);
  // One entry per machine id that sessions carry, by id.
  base::Result<std::vector<LocalMachine>> LocalMachines();

  // ---- search (search.cpp) ----

  // SearchChunksWithOptions with no filter and that limit.
  base::Result<std::vector<SearchResult>> SearchChunks(std::string_view query, int64_t limit);
  // Chunks matching every token of the query and every filter, best first:
  // by bm25, or by fused full-text and vector ranks when the options carry an
  // embedding version and a query vector.
  base::Result<std::vector<SearchResult>> SearchChunksWithOptions(std::string_view query,
                                                                  const SearchOptions& options);
  // The chunk hits grouped by session in the order of each session's best
  // hit: at most options.Limit sessions (< 1: 20), each with at most
  // evidence_limit (<= 0: 3) pieces of evidence.
  base::Result<std::vector<SessionSearchResult>> SearchSessionsWithOptions(
      std::string_view query, int64_t evidence_limit, const SearchOptions& options);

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
