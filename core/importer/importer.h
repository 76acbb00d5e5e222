// Import of one source into the archive: a transcript or memory file of
// Claude Code, Codex, Cline, Cursor or Pi, or the database, source snapshot
// or failure bundle of Conductor, Hermes, OpenCode or T3 Code. This is the
// single entry into the archive for captured data (the reconciler, the
// import and reprocess commands and restore all call it).
//
//   auto r = importer::ImportFile(ctx, store.get(), {.SourceType = "codex", .Path = p});
//
// Growing Codex and Claude Code transcripts resume at the offset stored in
// their import state when the consumed part is unchanged; everything else is
// parsed whole and replaces the session's derived rows.
//
// Keeps no state between calls; an import hands its writes to the
// committer (core/store/sqlite/committer.h) as units, prepared before the
// write lock is taken: what it reads, parses, unites, cuts and embeds never
// holds the lock. A writer that writes an import with rows of its own in one
// transaction (a restore, a pull) takes an ImportUnit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/copies/copies.h"
#include "core/importer/embedder.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import_state.h"

namespace strovia::importer {

struct ImportResult;

struct ImportOptions {
  // Codex thread titles handed to the parsers; null makes the Codex parser
  // read them itself.
  std::shared_ptr<const schema::StringMap> CodexTitles;
  // Any alias of a source type ("claude-code", "T3-Code", ...). Required.
  std::string SourceType;
  // Stored in the session metadata "source_name" when not blank.
  std::string SourceName;
  std::string Path;  // required
  // Forced session id (restore); SourceSessionID applies only with it.
  std::string SessionID;
  std::string SourceSessionID;
  // Added to every imported session's metadata.
  schema::StringMap Metadata;
  // Fallbacks for sessions that carry none. An empty MachineID becomes
  // "machine_unconfigured".
  std::string AccountHint;
  std::string MachineID;
  std::string ProjectPath;
  std::string RepoRemote;
  std::string Branch;
  // Blob store directory; not blank turns raw-source preservation on.
  std::string BlobDir;
  // Chunk embeddings are stored only when an embedder is given.
  std::shared_ptr<const importer::Embedder> Embedder;
  // The file's stored import state; enables resuming a growing transcript.
  std::optional<sqlite::ImportState> ImportState;
  // What the file is a copy of its session as; unset, the kind its import
  // state records (an agent's file when it has none). A restored copy is
  // read under the session named here, with the session's other copies.
  std::optional<copies::CopyKind> Kind;
  // Progress (done, total) of a database walk that reports it.
  std::function<void(int64_t done, int64_t total)> Progress;
  // Writes what the caller keeps about this import (the file's import
  // state, say) in the import's own transaction, after its rows: the
  // archive then holds both or neither: its writes go to `tx`. Its error
  // fails the import.
  std::function<base::Status(sqlite::Tx& tx, const ImportResult&)> RecordResult;
  // Copies of the session that the caller's own write records beside the
  // import (a pull's copy of the cloud's records, whose import state it
  // writes in the same transaction): the file is united with them as with
  // every copy the archive names.
  std::vector<sqlite::ImportState> WithCopies;
};

// Durations of the phases in nanoseconds: a phase that ran is at least 1,
// one that did not stays 0.
struct PhaseTimings {
  int64_t Parse = 0;
  int64_t Snapshot = 0;  // raw-source preservation
  int64_t Store = 0;     // the session transaction and the artifact row
  int64_t Chunk = 0;     // chunking and the chunk write
  int64_t Embed = 0;     // chunk embeddings
  void Add(const PhaseTimings& other);
};

struct ImportResult {
  // The stored session; for a file that yielded no session the tracked
  // session's id or blank.
  std::string SessionID;
  std::string SourceType;
  int64_t Sessions = 0;  // sessions written
  int64_t Messages = 0;
  int64_t Events = 0;
  int64_t Chunks = 0;
  int64_t Redactions = 0;  // always 0: text is stored as captured
  int64_t Artifacts = 0;   // raw-source artifacts recorded
  std::string ParserVersion;
  // Bytes of the source consumed: where the next resume starts.
  int64_t ParseOffset = 0;
  // "sha256w:<hex>" over the consumed part's last 64 KiB; blank for routes
  // that do not hash.
  std::string PrefixHash;
  bool PartialTail = false;
  // The write replaced the session's derived rows (all but a resumed import;
  // a session derived from its copies is read whole, even where the write
  // adds only what the union adds to the stored rows).
  bool Replace = false;
  PhaseTimings Timings;
  // Rows another source file wrote already held the session: this file's
  // messages were added to them instead of replacing them, leaving out
  // Duplicates of them that the archive already held (the same message id
  // of the agent's, or else the same role, time and text).
  bool Merged = false;
  int64_t Duplicates = 0;
};

// Imports one source. Errors:
//   "store is required", "path is required", "unsupported source %q";
//   "open source file: %w", "read source header: %w" (the SQLite header test);
//   the errors of the plan, the parser, the prefix hash and the writes,
//   unchanged: a malformed source unwraps to parsers::ErrMalformedSource.
// One transcript's rows, their chunks and what RecordResult writes are
// committed together, in a write transaction of the import's own: a failure
// returns the zero ImportResult and leaves the archive as it was. A
// transcript's session is the union of its copies: the other files whose
// import states name it are read again with it (see DeriveSharedSessions). Without a RecordResult
// the transcript's own import state is moved to where the parse ended, in the same transaction. The
// plan is checked in that transaction against the file's import state it was made on (and a resume
// against the session's counts), and made again when another writer moved them meanwhile. A
// database's sessions are committed in groups that each hold the write lock for a bounded time,
// each whole, the last with what RecordResult writes; a group finds the file's import state as
// the walk began on it, or the walk reads the database again.
base::Result<ImportResult> ImportFile(const base::Context& ctx, sqlite::Store* store,
                                      ImportOptions options);

// One source imported whole as a unit of the committer, for a writer that
// writes it in one transaction with rows of its own (a restore, a pull):
// it composes the unit into its own. Prepare reads and prepares the source
// (a database walked whole, every session united with its copies, cut and
// embedded) with no transaction open; Holds, Write and Finish run in the
// writer's transaction, and Finish writes the RecordResult last. New fails
// as ImportFile does on its options.
class ImportUnit final : public sqlite::Unit {
 public:
  static base::Result<std::unique_ptr<ImportUnit>> New(const base::Context& ctx,
                                                       sqlite::Store& store, ImportOptions options);
  ~ImportUnit() override;
  std::string_view What() const override { return "import"; }
  base::Status Prepare(sqlite::Reader read) override;
  base::Result<bool> Holds(sqlite::Tx& tx) override;
  base::Status Write(sqlite::Tx& tx) override;
  base::Status Finish(sqlite::Tx& tx) override;
  void Undo() override;
  // What the import wrote, once Finish has run.
  const ImportResult& Result() const;

 private:
  ImportUnit();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Imports many sources, leaving the archive exactly as ImportFile called on
// each in turn would: the reading, parsing, hashing and chunking of
// transcript and memory files runs on worker threads, while every archive
// read and write stays on the calling thread, in the order of `sources`.
// `done(i, result)` is called on the calling thread for each source in that
// order, right after its writes, so that what it writes in turn follows them
// as in a loop. Small transcripts are written in groups, one commit per
// group holding each of its files whole (rows, chunks, RecordResult), and
// `done` is called for each once the group is committed; the archive is the
// loop's all the same, the full-text index's layout aside. A source
// whose turn comes after the context ended is not imported: its result is
// the context's error; the files of a group take their turn together, so a
// context that ends while a group is written ends the import after it.
// Other kinds of source (databases, snapshots, bundles) are imported by
// ImportFile in their turn.
// Meanwhile the archive's write-ahead log is copied into it by a thread of
// the store's own rather than by the commits.
struct BatchOptions {
  // Worker threads; 0 means one per core, 1 imports in turn on the calling
  // thread alone.
  int Threads = 0;
  // Source bytes that may be read ahead of the writer: what bounds memory,
  // as a parsed transcript holds a few times its size. A file larger than
  // this is still imported, alone.
  int64_t MaxBytesAhead = 64 << 20;
};
void ImportFiles(const base::Context& ctx, sqlite::Store* store, std::vector<ImportOptions> sources,
                 const BatchOptions& batch,
                 const std::function<void(size_t index, base::Result<ImportResult> result)>& done);

// The name a source file is known by in the archive: absolute, cleaned,
// links resolved (as far as the file exists), so that one file is one copy
// however it was named.
std::string SourceFileIdentity(std::string_view path);

// Sessions that several source files hold are derived again from the files
// that are there where the archive may no longer hold their union: one
// whose counts another writer (an older release) changed since, and one of
// whose files is gone (what it alone held goes with it; a session with no
// file left keeps its rows). `failed` hears of each session that could not
// be (the copy read, or a blank one when the archive could not be read).
// Returns how many sessions were derived again.
using DeriveFailed = std::function<void(const sqlite::SessionCopy& copy, const base::Error& err)>;
int64_t DeriveSharedSessions(const base::Context& ctx, sqlite::Store* store,
                             const DeriveFailed& failed);

// Cuts the chunks of a stored session from its stored messages and writes
// them, with their embeddings when an embedder is given, in one
// transaction: the repair of a session that a write interrupted before its
// chunks left invisible to search. Returns the number of chunks.
base::Result<int64_t> RebuildChunks(const base::Context& ctx, sqlite::Store* store,
                                    const std::string& session_id,
                                    std::shared_ptr<const importer::Embedder> embedder);

// The parser version the import of `path` as `source_type` (a normalised
// type, not an alias) stamps; blank for an unknown type. Callers compare it
// with a stored version to decide whether a file must be parsed again.
std::string ParserVersionForPath(std::string_view source_type, std::string_view path);

}  // namespace strovia::importer
