// The importer's steps, shared by its files and its tests. Callers outside
// the package use importer.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/importer/importer.h"
#include "core/parsers/parser.h"
#include "core/redact/redact.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"

namespace strovia::importer::internal {

// ---- source types, parser versions, file kinds (source_types.cpp) ----

// The agent an option names (its word or an alias, trimmed and lower-cased);
// "unsupported source %q" with the option exactly as passed otherwise.
base::Result<const agents::Agent*> AgentFromOption(std::string_view option);
// The source type word of that agent.
base::Result<std::string> SourceTypeFromOption(std::string_view option);

// The extension of the last path element, dot included ("" without a dot).
std::string PathExt(std::string_view path);
bool HasExtFold(std::string_view path, std::string_view ext);

// True exactly when the file's first 16 bytes are "SQLite format 3\0"; a
// shorter file is false without error. Errors: "open source file: %w",
// "read source header: %w".
base::Result<bool> HasSQLiteHeader(std::string_view path);

struct ImportPlan;

// A whole parse of a file that `sources detect` gives to another agent (a
// Codex rollout imported as Claude Code, a Claude Code transcript as Codex)
// is a malformed source, whatever the parser made of it: "parse <word>
// <path>: holds no <word> session; sources detect gives
// source_type=<other>". A resume (of a file already taken as the agent's),
// a memory file and a file that no agent's rules claim pass.
base::Status CheckRecognised(const agents::Agent& agent, std::string_view path,
                             const ImportPlan& plan);

// ---- the incremental plan (plan.cpp) ----

struct ImportPlan {
  int64_t ResumeOffset = 0;
  int64_t StoredMessageCount = 0;
  int64_t StoredEventCount = 0;
  bool Replace = true;
  std::optional<schema::Session> TrackedSession;
  std::optional<schema::Message> LastMessage;
  // The file's import state as the archive held it when the plan was made:
  // a write finds it unchanged, or another writer of the file came between.
  std::optional<sqlite::ImportState> Seen;

  std::string SessionID() const { return TrackedSession ? TrackedSession->ID : std::string(); }
};

// Offset 0, counts 0, replace set, nothing tracked.
inline ImportPlan FullParsePlan() { return ImportPlan{}; }

bool SupportsIncremental(std::string_view source_type, std::string_view path);

// Decides between resuming the file at its stored offset and a full parse.
// Error: "stat source file: %w", the hash errors, and store read failures
// other than not found.
base::Result<ImportPlan> PlanImport(sqlite::Reader read, std::string_view source_type,
                                    std::string_view parser_version, const ImportOptions& options);

inline constexpr int64_t kPrefixWindowBytes = 65536;

// "sha256w:<hex>" of the min(n, 64 KiB) bytes that end at offset n.
base::Result<std::string> HashFileWindow(std::string_view path, int64_t n);
// "sha256:<hex>" of the first n bytes (fewer when the file is shorter): the
// form stored by earlier versions, still recognised.
base::Result<std::string> HashFilePrefix(std::string_view path, int64_t n);
// Recomputes in the form the stored text names.
base::Result<std::string> HashStoredPrefix(std::string_view path, int64_t n,
                                           std::string_view stored);

using SteadyClock = std::chrono::steady_clock;

// Nanoseconds since `start`, at least 1: a phase that ran is never 0.
inline int64_t PhaseSince(SteadyClock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
  return std::max<int64_t>(1, ns.count());
}

// ---- persisting a parsed session (persist.cpp) ----

// The result's identity and counts for one persisted session, whether it was
// written or found already stored.
void SetSessionTotals(ImportResult& result, const schema::Session& session,
                      const parsers::ParsedSession& parsed, size_t chunks, bool artifact);

// Persisting in two steps: PrepareParsedSession settles the session's
// identity, rates its events and cuts its chunks, reading and writing no
// archive (safe on any thread); WritePreparedSession merges with the stored
// session, keeps the raw source and writes.
struct PreparedChunks {
  std::vector<schema::Chunk> Chunks;
  // The secrets of each chunk, decided on the messages it was cut from,
  // here rather than by the archive's single writer.
  std::vector<std::vector<redact::Finding>> Secrets;
  // The chunks' columns and secrets encoded where they were cut.
  sqlite::EncodedChunks Encoded;
  // The session's messages and events encoded by PrepareParsedSession.
  // Chunks cut again (their messages changed) come without them: the
  // writer then encodes the rows itself.
  sqlite::EncodedRows Rows;
  int64_t Nanos = 0;  // the time the cutting took
  // The chunks' embeddings, made before the write lock is taken; required
  // by a write with an embedder.
  std::optional<std::vector<sqlite::ChunkEmbedding>> Embeddings;
  int64_t EmbedNanos = 0;
};
// The chunks of a session's messages with their secrets (safe on any
// thread; the messages are read, not kept).
PreparedChunks CutChunks(const schema::Session& session,
                         const std::vector<schema::Message>& messages);
// The same for chunks already cut from `messages`: their secrets found and
// their columns encoded.
PreparedChunks ScanChunks(std::vector<schema::Chunk> chunks,
                          const std::vector<schema::Message>& messages);
// The chunks of a parsed session and its rows encoded (safe on any thread).
PreparedChunks CutParsed(const parsers::ParsedSession& parsed);
// Without `cut`, the session is settled but neither cut nor encoded: for a
// read whose messages are united with others' and cut only then.
PreparedChunks PrepareParsedSession(const ImportOptions& options, const ImportPlan& plan,
                                    parsers::ParsedSession& parsed, bool cut = true);
base::Result<ImportResult> WritePreparedSession(
    sqlite::Tx& tx, std::string_view source_type, const ImportPlan& plan,
    std::string_view prefix_hash, bool raw_file, const ImportOptions& options,
    parsers::ParsedSession& parsed, PreparedChunks& prepared, std::string* artifact_path = nullptr);

// WritePreparedSession in halves, for a writer that commits the session
// rows of several files before their other rows: the stored session merged,
// the raw source kept and the session transaction; then (by the caller) the
// artifact row and the chunks; then the result's totals.
struct SessionWrite {
  ImportResult Result;
  std::optional<schema::Artifact> Artifact;
};
base::Result<SessionWrite> WriteSessionRows(sqlite::Tx& tx, std::string_view source_type,
                                            const ImportPlan& plan, bool raw_file,
                                            const ImportOptions& options,
                                            parsers::ParsedSession& parsed,
                                            const sqlite::EncodedRows* rows = nullptr);
void FinishSessionWrite(SessionWrite& w, const ImportPlan& plan, std::string_view prefix_hash,
                        const parsers::ParsedSession& parsed, const PreparedChunks& prepared);

// WriteSessionRows in its two steps, for a writer that settles the session
// before it takes the lock. SettleSession merges `parsed` with `stored`
// (the session as the archive holds it, if it does), fills what the options
// give and keeps the raw source (its blob written, its artifact returned,
// the stored artifact read through `read`); it writes no row.
// StoreSessionRows writes the settled session's rows.
base::Result<SessionWrite> SettleSession(sqlite::Reader read,
                                         const std::optional<schema::Session>& stored,
                                         std::string_view source_type, bool raw_file,
                                         const ImportOptions& options,
                                         parsers::ParsedSession& parsed);
base::Status StoreSessionRows(sqlite::Tx& tx, bool replace, parsers::ParsedSession& parsed,
                              const sqlite::EncodedRows* rows, SessionWrite& w);
// What WritePreparedSession writes after the session's rows: the artifact
// row, the chunks and their embeddings; then the result's totals.
base::Result<ImportResult> WriteSessionParts(sqlite::Tx& tx, const ImportPlan& plan,
                                             std::string_view prefix_hash,
                                             const ImportOptions& options,
                                             const parsers::ParsedSession& parsed,
                                             PreparedChunks& prepared, SessionWrite& w,
                                             std::string* artifact_path = nullptr);

void ForceSessionIdentity(parsers::ParsedSession& parsed, const ImportOptions& options);
void AdoptTrackedSession(parsers::ParsedSession& parsed,
                         const std::optional<schema::Session>& tracked);
void MergeExistingSession(parsers::ParsedSession& parsed,
                          const std::optional<schema::Session>& stored);

// ---- the file route of transcripts and memory files (import_file.cpp) ----

// Whether the agent's files take the file route: no database, no session
// files of a storage of its own.
inline bool TakesFileRoute(const agents::Agent& agent) {
  return agent.Database == nullptr && agent.SessionFiles == nullptr;
}

// A transcript read, parsed, hashed and cut into chunks under `Plan`: all of
// its import but the archive's reads and writes.
// What deriving a session from its copies read of the archive outside the
// write lock, and what it leaves for the commit to write.
struct CopiesRead {
  std::string SessionID;
  // The session and the import states of its other copies as read: the
  // commit writes the union only when it finds them so.
  std::optional<schema::Session> Stored;
  std::vector<sqlite::ImportState> Others;
  // Copies whose files went, marked so by the commit.
  std::vector<sqlite::ImportState> Gone;
  // Copies whose files went, once this file alone holds the session under
  // the ids its own read gives: the commit detaches them from it, so that
  // later passes read this file as a session without copies.
  std::vector<sqlite::ImportState> Detach;
  // Other copies read further than their states say (read whole, or read
  // on from their known end): the commit moves their states there, the
  // watermark aside, so that the union record tells how far each was read.
  std::vector<sqlite::ImportState> Advanced;
  // The session was derived from the copies, read whole, whatever part of
  // it the commit writes.
  bool Derived = false;
  // Every copy was read whole (not only what each grew by): the write
  // counts as a replacement whatever part of the rows it writes.
  bool Whole = false;
  bool Merged = false;
  // Two copies hold a message differently (copies::United::Disagree).
  bool Disagree = false;
  int64_t Messages = 0;    // what this file alone adds
  int64_t Duplicates = 0;  // what it holds that other copies hold too
};

struct PreparedTranscript {
  ImportPlan Plan;
  parsers::ParsedSession Parsed;
  std::string PrefixHash;
  int64_t ParseNanos = 0;
  PreparedChunks Chunks;  // empty when the file yielded no session
  // A session read but not cut yet: its chunks are cut once it is known to
  // be written as read, not united with other copies first.
  bool Uncut = false;
  // Set once the union of the session's copies is derived (PrepareCopies);
  // unset, the commit derives it itself.
  std::optional<CopiesRead> Copies;
};
// Reads no archive: safe on any thread. The errors of the parser and of the
// prefix hash. Without `cut`, its chunks and rows are left empty.
base::Result<PreparedTranscript> PrepareTranscript(const ImportOptions& options,
                                                   const agents::Agent& agent,
                                                   const std::string& parser_version,
                                                   ImportPlan plan, bool cut = true);
// Cuts the chunks of a transcript prepared without them (safe on any thread).
void CutPrepared(PreparedTranscript& p);
// Embeds the chunks of a prepared transcript, when the options name an
// embedder, so that the write only stores them. The embedder's errors.
base::Status EmbedPrepared(const base::Context& ctx, const ImportOptions& options,
                           PreparedTranscript& p);
// Embeds prepared chunks when the options name an embedder (before the
// lock, as every writer does). The embedder's errors.
base::Status EmbedChunksOf(const base::Context& ctx, const ImportOptions& options,
                           PreparedChunks& chunks);
// Whether files other than `path` hold the session `session_id` (a store
// read): its read is then united with theirs before it is cut.
base::Result<bool> HasOtherCopies(sqlite::Reader read, std::string_view session_id,
                                  std::string_view source_type, std::string_view path);

// ---- a session's copies (copies_union.cpp) ----

using RecordFn = std::function<base::Status(sqlite::Tx&, const ImportResult&)>;

// What a transcript's writer records in its transaction: the caller's
// RecordResult when it keeps the file's state itself; else the file's
// import state, moved to where this parse ended (made when absent), so that
// the next pass resumes there. A forced session id (a restore, a raw copy
// reprocessed) replaced the session's rows with those of a copy: the files
// whose states name the session are then to be parsed whole again, not
// resumed over rows that are no longer theirs.
base::Status RecordTranscript(sqlite::Tx& tx, std::string_view source_type,
                              const ImportOptions& options, const ImportResult& result);

// Whether the plan still holds in the writing transaction: it was made on
// the file's import state as then stored (and, for a resume, on the
// session's counts), which another writer of the same file may have moved
// since. A plan that no longer holds is made again: no writer writes from a
// parse older than what the archive holds.
base::Result<bool> PlanHolds(sqlite::Tx& tx, std::string_view source_type,
                             const ImportOptions& options, const ImportPlan& plan);

// importer::SourceFileIdentity.
std::string SourceFileIdentity(std::string_view path);

// A session's stored messages are the union of its copies: when files
// other than this one hold the session (their import states name it), or
// it holds a restored copy that is no file here, the session is derived
// again from all of them: every other file that is there parsed whole (this
// one too, when its plan was a resume), or, when the union record holds and
// every copy only grew, each read from where its known part ends; the
// stored rows kept as one more copy where a copy cannot be read now, and
// their messages united in the session's own order (copies::Unite). Stored
// messages keep their ids and numbers, the others are numbered after them,
// events from 0; counts are the rows'. A file that is gone has its state
// marked so, and what it alone held goes with it. Not for a forced session
// id (restore and reprocess of a raw copy mean to replace).
//
// PrepareCopies reads the session, its copies' states and rows (no write
// lock held), parses the other copies, unites them and cuts the chunks,
// writing nothing; where the union keeps every stored row as it is and only
// adds after them, the prepared write is an append of what it adds.
// CopiesHold, in the write transaction, tells whether the session and its
// copies' states are still as read; when they are not, the union is
// prepared again. WriteCopyStates writes, in the transaction, the states
// the union moved (copies gone, detached, read further) and sets Merged,
// Messages (what this file alone adds), Duplicates and Replace of `note`.
base::Status WriteCopyStates(sqlite::Tx& tx, const PreparedTranscript& p, ImportResult& note);
base::Status PrepareCopies(sqlite::Reader read, const agents::Agent& agent,
                           const ImportOptions& options, PreparedTranscript& p);
base::Result<bool> CopiesHold(sqlite::Tx& tx, const agents::Agent& agent,
                              const ImportOptions& options, const PreparedTranscript& p);
// The stored messages the unions of copies have read with their rows in
// this process: a pass over copies that grew reads those its tails tie
// into, not the session whole.
int64_t StoredMessagesUnited();
// The unions made in this process from what the copies grew by, tied into
// the stored rows (not from the copies whole).
int64_t UnitedFromTails();
// The watermark of a copy whose file went: no file's watermark reads so, so
// the file put back is imported as changed.
inline constexpr std::string_view kCopyGone = "copy gone";
// Whether the session's rows are the union of its copies as their states
// (`states`, every file's that names the session) say they were read: the
// union record the last write of them left holds.
// With `tails`, whether a pass may also read only what each copy grew by:
// not where the copies hold a message differently.
base::Result<bool> UnionHolds(sqlite::Reader read, const std::string& session_id,
                              const std::vector<sqlite::ImportState>& states,
                              const schema::Session& stored, bool tails = false);
// Records, last in the transaction that wrote a union of several copies
// (after every import state and chunk), that the session's rows are that
// union: a later pass over copies that grew then reads only what each grew
// by. Any other write of the session's rows drops the record.
base::Status RecordUnion(sqlite::Tx& tx, const PreparedTranscript& p);

// One copy of a session other than the one being written, read now under
// the session's id: its place in the fixed order the copies are united in
// (the agent's word, a unit separator, the copy's SourceFileIdentity), and
// its rows.
struct SessionCopyRows {
  std::string Order;
  std::vector<schema::Message> Messages;
  std::vector<schema::Event> Events;
};
// Makes `parsed` (the copy being written, at `order`) the union of itself
// and `others` by the rule PrepareCopies applies, the archive's rows one
// more copy when `keep_stored` (a copy that cannot be read now); stored
// messages keep their ids and numbers, and the counts are the rows'. For
// the copies that no import state names: the sessions of the agents'
// databases. Reads the stored messages (and events when keeping them).
base::Status UniteSessionCopies(sqlite::Reader read, std::string order,
                                parsers::ParsedSession& parsed, std::vector<SessionCopyRows> others,
                                bool keep_stored);

// ---- the write of one transcript (transcript.cpp) ----

class ChunkGroup;

// One transcript or memory file, prepared before the lock and written in
// the committer's transaction: the file route of ImportFile, and each file
// of a batch. Prepare plans on what the archive holds now (again, when
// what it read moved), reads, parses, unites the session's copies, cuts
// and embeds; Holds checks the plan and the copies; Write writes the rows
// (and, alone, the artifact, chunks and embeddings); Finish writes what a
// group writes after every file's rows (the chunks of `group`), then the
// file's record and the union record.
class TranscriptWrite {
 public:
  TranscriptWrite(const base::Context& ctx, const agents::Agent& agent, std::string parser_version,
                  ImportOptions options);
  // A transcript prepared elsewhere (a batch's worker) on a plan made on
  // the archive as it was: taken by the next Prepare instead of a parse.
  void Given(base::Result<PreparedTranscript> prepared) { given_ = std::move(prepared); }
  // How each Prepare plans; unset, by PlanImport on the options.
  using PlanFn = std::function<base::Result<ImportPlan>(sqlite::Reader)>;
  void Planned(PlanFn plan) { plan_ = std::move(plan); }
  base::Status Prepare(sqlite::Reader read);
  base::Result<bool> Holds(sqlite::Tx& tx);
  base::Status Write(sqlite::Tx& tx, ChunkGroup* group);
  base::Status Finish(sqlite::Tx& tx, ChunkGroup* group);
  void Undo(ChunkGroup* group);

  const ImportOptions& Options() const { return options_; }
  // The session the prepared transcript writes; blank for none.
  const std::string& SessionID() const { return p_.Parsed.Session.ID; }
  // The bytes its parse read.
  int64_t Bytes() const { return bytes_; }
  const ImportResult& Result() const { return result_; }
  // The transcript as prepared (or what was given and not taken), moved
  // out once the unit is done: a batch frees it on another thread.
  // Out of line: inlined into a caller's assignment, GCC's optimizer takes
  // the moved-from error it replaces for uninitialized.
  void TakePrepared(std::optional<base::Result<PreparedTranscript>>& into);

 private:
  friend class ChunkGroup;
  const base::Context& ctx_;
  const agents::Agent& agent_;
  std::string parser_version_;
  ImportOptions options_;
  std::optional<base::Result<PreparedTranscript>> given_;
  PlanFn plan_;
  int rounds_ = 0;
  int64_t bytes_ = 0;
  PreparedTranscript p_;
  SessionWrite w_;
  ImportResult shared_;
  ImportResult result_;
  bool wrote_rows_ = false;
};

// The files of one group whose artifact rows and chunks are written
// together after every file's session rows: one full-text segment for the
// group. Each member registers in Write; the first Finish writes them all.
class ChunkGroup {
 public:
  void Add(TranscriptWrite* member);
  void Forget(TranscriptWrite* member);
  base::Status Flush(sqlite::Tx& tx);

 private:
  std::vector<TranscriptWrite*> members_;
  bool flushed_ = false;
};

// TranscriptWrite as a unit of the committer; with a group, a batch's.
class TranscriptUnit final : public sqlite::Unit {
 public:
  TranscriptUnit(const base::Context& ctx, const agents::Agent& agent, std::string parser_version,
                 ImportOptions options, ChunkGroup* group = nullptr)
      : write_(ctx, agent, std::move(parser_version), std::move(options)), group_(group) {}
  std::string_view What() const override { return "import"; }
  base::Status Prepare(sqlite::Reader read) override { return write_.Prepare(read); }
  base::Result<bool> Holds(sqlite::Tx& tx) override { return write_.Holds(tx); }
  base::Status Write(sqlite::Tx& tx) override { return write_.Write(tx, Group()); }
  base::Status Finish(sqlite::Tx& tx) override { return write_.Finish(tx, Group()); }
  void Undo() override { write_.Undo(Group()); }
  int64_t Bytes() const override { return write_.Bytes(); }
  // With an embedder a file takes long to write: it goes alone.
  bool Alone() const override { return write_.Options().Embedder != nullptr; }
  std::string Key() const override { return write_.SessionID(); }

  TranscriptWrite& write() { return write_; }
  const ImportResult& Result() const { return write_.Result(); }

 private:
  ChunkGroup* Group() { return Alone() ? nullptr : group_; }
  TranscriptWrite write_;
  ChunkGroup* group_;
};

// ---- routes other than the file route (routes_*.cpp) ----

struct RouteArgs {
  const base::Context& Ctx;
  sqlite::Store& Store;
  const agents::Agent& Agent;  // of the import's source type
  const std::string& SourceType;
  const std::string& ParserVersion;
  const ImportOptions& Options;
};

// What a route whose plan another import of the same file moved gives
// (from Prepare, so the call fails and the route reads its source again).
extern const base::Error ErrPlanMoved;

// The file's import state as a route began on it: each of its sessions
// holds only while the state is so (another import of the file that
// completed meanwhile may have read the source later). Checked for the
// first rounds only; after them the route writes what it read, every
// session of it whole in itself.
struct FileSeen {
  std::optional<sqlite::ImportState> State;
  bool Checked = true;
};
// Whether the file's state is still as `seen` says (always, unchecked).
base::Result<bool> FileStillSeen(sqlite::Reader read, const RouteArgs& args, const FileSeen& seen);

// One session of a route as a unit of the committer, with the result its
// write gives.
class SessionUnit : public sqlite::Unit {
 public:
  std::string_view What() const override { return "import"; }
  virtual const ImportResult& Result() const = 0;
};

// What a route read of its source: whether the file was of its kind, its
// sessions in order, whether the import's result sums theirs (a database's
// bundle) or is the one session's, and how long the read took.
class RouteBatch;
struct RouteRead {
  bool Matched = false;
  std::vector<std::unique_ptr<SessionUnit>> Sessions;
  bool Summed = false;
  int64_t ParseNanos = 0;
  // What the sessions share, kept while they live.
  std::shared_ptr<RouteBatch> Batch;
};
// The import's result from what its sessions wrote.
ImportResult RouteResult(const RouteArgs& args, const RouteRead& read);

base::Result<RouteRead> ReadSourceSnapshot(const RouteArgs& args, const FileSeen* seen);
// The failure bundle of the agent's database (REQUIRES: it has one).
base::Result<RouteRead> ReadDatabaseFailureBundle(const RouteArgs& args, const FileSeen* seen);
// The failure bundle of one of the agent's session files (REQUIRES: it
// keeps session files).
base::Result<RouteRead> ReadSessionFileFailureBundle(const RouteArgs& args, const FileSeen* seen);
// One of the agent's session files (REQUIRES: it keeps session files).
base::Result<RouteRead> ReadSessionFile(const RouteArgs& args, const FileSeen* seen);
// The agent's database read whole, for a writer that writes it in one
// transaction with rows of its own (a restore). REQUIRES: a database.
base::Result<RouteRead> ReadDatabase(const RouteArgs& args);
// The agent's database walked in batches, each batch's sessions prepared
// and committed before the walk reads on, the last with the caller's record
// of the file. REQUIRES: a database.
base::Result<ImportResult> WalkDatabase(const RouteArgs& args, const FileSeen& seen);

// The unit that writes what the caller keeps of an import (its
// RecordResult), last, in the transaction of the import's last rows.
class RecordUnit final : public sqlite::Unit {
 public:
  RecordUnit(const ImportOptions& options, std::function<ImportResult()> result)
      : options_(options), result_(std::move(result)) {}
  std::string_view What() const override { return "import"; }
  base::Status Prepare(sqlite::Reader) override { return base::Ok(); }
  base::Status Write(sqlite::Tx& tx) override;
  bool WithPrevious() const override { return true; }

 private:
  const ImportOptions& options_;
  std::function<ImportResult()> result_;
};

}  // namespace strovia::importer::internal
