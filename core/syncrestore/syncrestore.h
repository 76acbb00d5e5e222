// Bringing the cloud's normalized session records back into the archive.
//
//   syncrestore::ArchiveStore archive(*store);
//   auto result = TRY(syncrestore::ApplySessionPull(ctx, &archive, session_id, snapshot));
//
// One Snapshot page is converted into the archive's data model (defaults
// filled, enumerated words checked) and written one session at a time: the
// session with its messages, chunks and redaction findings in one
// ImportSession, which the archive writes in one transaction. Nothing is
// downloaded here; the page is handed in.
//
// Every record is converted, and every stored session the page needs is
// read, before the first write. A failure while writing leaves the failing
// session as it was; sessions of the page written before it stay. Every
// write is an upsert by id, so importing the same page again converges.
//
// Errors are values with the system's texts, or the store's and the word
// parsers' own errors unchanged. Nothing is printed.
//
// Thread safety: no state, no locks; the store serialises its writes.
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
#include "core/base/lock.h"
#include "core/copies/copies.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/syncmodel/snapshot_sink.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::syncrestore {

// A file holding a copy of a session: its agent's word, its path, and the
// kind of copy its import state records.
struct FileCopy {
  std::string SourceType;
  std::string Path;
  copies::CopyKind Kind = copies::CopyKind::AgentFile;
};

// What an import target offers: the archive (through ArchiveStore) or an
// adapter that captures the writes for a transaction of its own. Apply and
// ApplySessionPull write through ImportSession only, so that each session
// is one transaction; UpsertChunks and UpsertRedactionFindings stay for
// targets written against this interface.
class Store {
 public:
  virtual ~Store() = default;
  // The stored session; the archive's sqlite::ErrNotFound (wrapped) when no
  // session has the id.
  virtual base::Result<schema::Session> GetSession(const std::string& id) = 0;
  virtual base::Status ImportSession(const sqlite::SessionImport& import) = 0;
  virtual base::Status UpsertChunks(const std::vector<schema::Chunk>& chunks) = 0;
  virtual base::Status UpsertRedactionFindings(
      const std::vector<schema::RedactionFinding>& findings) = 0;
  // A file on this machine that holds a copy of the stored session and can
  // be read again (an agent's transcript, or a restore's copy of one);
  // none by default.
  virtual base::Result<std::optional<FileCopy>> FindFileCopy(const schema::Session& session);
  // ImportSession in `tx`, a write transaction of the committer's on the
  // archive the target writes to (PullWhole's). A target that cannot write
  // in one fails ("<target> writes in no transaction of the archive").
  virtual base::Status ImportSession(sqlite::Tx& tx, const sqlite::SessionImport& import);
};

// Where a session held here in a file keeps that file, read through `read`:
// an agent's transcript (or a restore's copy of one) named by an import
// state of the session that is still there; none otherwise.
base::Result<std::optional<FileCopy>> FindFileCopy(sqlite::Reader read,
                                                   const schema::Session& session);

// The archive seen as an import target. Holds a reference: the archive
// store must outlive it.
class ArchiveStore final : public Store {
 public:
  explicit ArchiveStore(sqlite::Store& store) : store_(store) {}
  base::Result<schema::Session> GetSession(const std::string& id) override;
  base::Status ImportSession(const sqlite::SessionImport& import) override;
  base::Status UpsertChunks(const std::vector<schema::Chunk>& chunks) override;
  base::Status UpsertRedactionFindings(
      const std::vector<schema::RedactionFinding>& findings) override;
  base::Result<std::optional<FileCopy>> FindFileCopy(const schema::Session& session) override;
  base::Status ImportSession(sqlite::Tx& tx, const sqlite::SessionImport& import) override;

 private:
  sqlite::Store& store_;
};

struct SnapshotImportResult {
  std::string ServerWatermark{};  // the page's
  int64_t Sessions = 0;           // sessions imported
  int64_t Messages = 0;           // message records
  int64_t Chunks = 0;             // chunk records
  int64_t RedactionFindings = 0;  // finding records
  int64_t RawBlobsRestored = 0;   // always 0: normalized records carry no raw source
  friend bool operator==(const SnapshotImportResult&, const SnapshotImportResult&) = default;
};

// Imports every record of the page, one ImportSession per session id (in
// id order) with the page's messages, chunks and findings of that session;
// neither the refuse-existing nor the replace flag is set. A later session
// record with the same id replaces an earlier one. A session that has
// records in the page but no session record is read from the store and
// imported with them; when it cannot be read: "restore messages for session
// %q: %w" (or "restore chunks ..." / "restore redaction findings ..." when
// the page holds none of its messages), before anything is written. Only
// sessions with a record or messages count as imported.
// A missing store fails with "store is required". The context is checked
// once, before the first write.
base::Result<SnapshotImportResult> Apply(const base::Context& ctx, Store* store,
                                         const syncmodel::Snapshot& snapshot);

// ---- pull ----
//
// A pull brings the cloud's normalized, redacted copy of one session into
// the archive:
//
//   auto pull = TRY(syncrestore::SessionPull::Begin(&archive, session_id));
//   if (!pull.Kept().empty()) ... the archive's own copy stays; fetch nothing
//   auto staged = TRY(client.StageSessionSnapshot(ctx, session_id, data_dir));
//   auto result = TRY(syncrestore::PullWhole(ctx, store, pull,
//       [&](syncmodel::SnapshotSink& sink) { return staged.Replay(sink); },
//       staged.ServerWatermark(), data_dir, derive));
//
// The cloud's messages are one copy of the session among the others: PullWhole
// keeps them as a file of the data directory (copies::PulledCopyPath) with an
// import state of the source type kPulledCopyType and the kind of a pulled
// copy that names the session, so every
// later read of the session unites them with its other copies. A session
// captured here from its source, or restored from a source artifact, whose
// file is still here (Derives) is derived again from all its copies, the
// file's text coming before the cloud's redacted one; one that has no such
// file left (restored from normalized records, say) is the better copy and
// is kept as it is (Kept names why). A session that the archive lacks, or
// that an earlier pull wrote, is written from the records. That session
// carries the metadata
// "restore_classification" = "pulled", so that a later restore knows it for
// the normalized copy it is. Records are handed to the store in batches of
// bounded size: the first batch replaces whatever an earlier pull wrote,
// later ones add to it, and Finish writes the session row once more. Every
// batch but the last carries "restore_pull_incomplete" = "true", so that a
// pull written without PullWhole's transaction, and failing midway, still
// shows for what it is. Only records of the requested session are kept;
// those of other sessions in a reply are dropped, so a reply cannot
// overwrite another local session.

inline constexpr std::string_view kPulledClassification = "pulled";
inline constexpr std::string_view kPullIncompleteKey = "restore_pull_incomplete";
// The import state's source type of a pulled copy: the archive's own
// "import", no agent's word, so that no capture, reprocess or derivation
// reads it as an agent's transcript.
inline constexpr std::string_view kPulledCopyType = schema::kSourceImport;

// Removes what pulls that never finished (killed, say) left of the copies
// they were writing: every ".pull-" directory below the data directory's
// restored copies' directory that no running pull holds. A pull holds its
// directory's lock from its making to its removal, so a running pull's
// directory is never touched, however old. Gives the number removed; no
// such folder is 0. The next pull, capture pass and restore call it.
base::Result<int> SweepAbandonedPulls(std::string_view data_dir);

class SessionPull final : public syncmodel::SnapshotSink {
 public:
  // Reads the archive's session of that id (trimmed). A blank id fails with
  // "session id is required", a missing store with "store is required"; a
  // read failure other than not-found is returned.
  static base::Result<SessionPull> Begin(Store* store, std::string_view session_id);

  // Why the archive's copy is kept, e.g. "captured from its source on this
  // machine"; empty when the pull may write. A kept pull writes nothing.
  const std::string& Kept() const { return kept_; }
  // Whether the session is held here with a file copy, and the pull derives
  // it again from all its copies (PullWhole) rather than writing records.
  // The records handed to the pull are then not written by it.
  bool Derives() const { return derive_.has_value(); }
  const std::optional<FileCopy>& DerivedFrom() const { return derive_; }
  const std::optional<schema::Session>& Stored() const { return stored_; }
  const std::string& SessionID() const { return id_; }
  // Reads the archive's session again and decides anew whether the pull
  // may write (Kept). The first write does so by itself; PullWhole does so
  // once its write is over, so that Kept tells what it found. A read
  // failure other than not-found is returned.
  base::Status DecideAgain();
  // The target the pull reads and writes.
  Store* store() const { return store_; }

  base::Status Session(syncmodel::SessionRecord&& r) override;
  base::Status Message(syncmodel::MessageRecord&& r) override;
  base::Status Chunk(syncmodel::ChunkRecord&& r) override;
  base::Status Finding(syncmodel::RedactionFinding&& r) override;

  // Writes what is left and marks the session complete. The counts are those
  // of the records kept; nothing is written when no record of the session
  // came. Records that arrive before the session's own record fail with
  // "session snapshot of %q sends records before its session" once more than
  // one batch of them waits.
  base::Result<SnapshotImportResult> Finish(const base::Context& ctx, std::string server_watermark);

 private:
  SessionPull(Store* store, std::string id) : store_(store), id_(std::move(id)) {}
  base::Status Added(size_t bytes);
  base::Status Flush();

  Store* store_;
  std::string id_;
  std::string kept_;
  std::optional<FileCopy> derive_;
  std::optional<schema::Session> stored_;
  std::optional<schema::Session> session_;
  sqlite::SessionImport pending_;
  size_t pending_bytes_ = 0;
  size_t pending_records_ = 0;
  bool wrote_ = false;
  SnapshotImportResult counts_;
};

// The pull written whole or not at all, as one unit of the committer on
// `archive` (the store the pull's target writes to). `feed` hands every
// record to a sink and may be called several times: first its messages are
// written to the pulled copy under `data_dir` (atomically: "write pulled
// copy: %w"); then, before the write lock is taken, the session is decided
// again and the reply read: one held here with a file copy is to be derived
// from all its copies (the unit `derive` makes, an import of that file,
// prepared then; its errors wrapped "derive session from its copies: %w");
// for any other the records are decoded and batched as Finish would write
// them. Inside the committer's transaction the decision is checked (the
// whole read again when it moved), the copy's import state written, then
// the derived session or the batches (through the target's
// ImportSession(tx, ...)); any failure rolls every write back, so the
// session stays as it was. A kept pull writes nothing and gives an empty
// result with the watermark, also when the archive's copy turns out, by the
// time of the write, to be the better one after all (Kept, decided again
// once the pull is over, tells). A derived session counts as one session
// with the messages of the copy. Errors: feed's, Finish's, or the
// committer's ("begin pull tx: %w").
//
// `derive` makes the unit that derives the held session from its file
// (an import of it, which unites it with every copy the session has, the
// pulled one among them: `pulled` is its import state, written by the pull
// beside the import); required when the pull derives ("derive is
// required").
using DeriveFn = std::function<base::Result<std::unique_ptr<sqlite::Unit>>(
    const base::Context& ctx, sqlite::Store& archive, const schema::Session& stored,
    const FileCopy& file, const sqlite::ImportState& pulled)>;
base::Result<SnapshotImportResult> PullWhole(
    const base::Context& ctx, sqlite::Store& archive, SessionPull& pull,
    const std::function<base::Status(syncmodel::SnapshotSink&)>& feed, std::string server_watermark,
    std::string_view data_dir, const DeriveFn& derive);

// A pull of one page held whole: Begin, every record of the page, Finish,
// without a pulled copy. A kept session, and one the pull would derive,
// give an empty result.
base::Result<SnapshotImportResult> ApplySessionPull(const base::Context& ctx, Store* store,
                                                    std::string_view session_id,
                                                    const syncmodel::Snapshot& snapshot);

// The source session id a session record is stored with: its own, or its id
// when that is blank. What a stored copy of the record is compared by.
std::string EffectiveSourceSessionID(const syncmodel::SessionRecord& r);

namespace internal {

// A pull's private directory, made below `parent` with the prefix ".pull-"
// and locked (exclusively) as long as the lock is held: what
// SweepAbandonedPulls passes over.
struct PullDir {
  std::string Path;
  base::FileLock Lock;
};
base::Result<PullDir> MakePullDir(std::string_view parent);

// Record conversions. Enumerated words are checked with the archive's
// parsers ("unknown <kind> %q") but stored as received; blanks take the
// defaults below. The archive records come with empty metadata unless noted.
//  - session: a blank sourceType fails with "session %q sourceType is
//    required"; a blank status is "active"; a blank sourceSessionId is the
//    record's id.
//  - message: a blank role is "unknown".
//  - chunk: a blank type is "conversation".
//  - finding: a blank severity is "low", a blank status "detected"; metadata
//    "message_id" (trimmed, when not blank) and "message_seq" (when present;
//    negative fails with "redaction finding %q messageSeq must be
//    non-negative").
base::Result<schema::Session> sessionToSchema(const syncmodel::SessionRecord& r);
base::Result<schema::Message> messageToSchema(const syncmodel::MessageRecord& r);
base::Result<schema::Chunk> chunkToSchema(const syncmodel::ChunkRecord& r);
base::Result<schema::RedactionFinding> findingToSchema(const syncmodel::RedactionFinding& r);

}  // namespace internal
}  // namespace strovia::syncrestore
