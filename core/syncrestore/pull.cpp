// Pulling one session: the archive's own copy is kept when it is the better
// one; otherwise the streamed records go in, batch by batch.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <utility>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/copies/copies.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/syncrestore/spill.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {

namespace {

constexpr std::string_view kClassificationKey = "restore_classification";

// A batch is written once it holds this many bytes of text or records; the
// bound is what keeps a long session's pull small in memory.
constexpr size_t kBatchBytes = 4 * 1024 * 1024;
constexpr size_t kBatchRecords = 2000;

// Why a stored session is not the pull's to overwrite; empty when it is.
std::string KeepReason(const schema::Session& stored) {
  auto it = stored.Metadata.find(std::string(kClassificationKey));
  const std::string classification = it == stored.Metadata.end() ? "" : it->second;
  if (classification == kPulledClassification) return "";
  if (base::TrimSpace(classification).empty()) return "captured from its source on this machine";
  if (base::EqualFold(classification, "source_backed"))
    return "restored from its backed-up source file";
  if (base::EqualFold(classification, "normalized_only"))
    return "restored from the cloud's normalized records";
  return "restored (" + classification + ")";
}

// The pull's messages of one session as a pulled copy, in the copies'
// record format. Written to a file of its own as the records come, so a
// long session is never held whole, and put in place by Commit.
class CopyWriter final : public syncmodel::SnapshotSink {
 public:
  CopyWriter(std::string id, std::string path) : id_(std::move(id)), path_(std::move(path)) {}
  CopyWriter(const CopyWriter&) = delete;
  CopyWriter& operator=(const CopyWriter&) = delete;
  ~CopyWriter() {
    // Best effort: what stays behind, the next sweep removes.
    if (!temp_dir_.empty()) (void)base::RemoveAll(temp_dir_);
  }

  base::Status Open() {
    const std::string dir = base::filepath::Dir(path_);
    TRY(base::MkdirAll(dir));
    // A directory no one else has: the file in it cannot be planted. Its
    // lock tells a later sweep that this pull still runs.
    internal::PullDir made = TRY(internal::MakePullDir(dir));
    temp_dir_ = std::move(made.Path);
    lock_.emplace(std::move(made.Lock));
    temp_ = base::filepath::Join(temp_dir_, "copy.jsonl");
    file_.Reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       base::kPrivateFileMode));
    if (!file_.valid()) return base::Fail(base::ErrnoError("open", temp_, errno));
    return base::Ok();
  }

  base::Status Session(syncmodel::SessionRecord&&) override { return base::Ok(); }
  base::Status Chunk(syncmodel::ChunkRecord&&) override { return base::Ok(); }
  base::Status Finding(syncmodel::RedactionFinding&&) override { return base::Ok(); }
  base::Status Message(syncmodel::MessageRecord&& r) override {
    if (r.SessionID != id_) return base::Ok();
    const schema::Message m = TRY(internal::messageToSchema(r));
    TRY(copies::AppendPulledMessage(pending_, m));
    ++messages_;
    if (pending_.size() >= kBatchBytes) TRY(Drain());
    return base::Ok();
  }

  // The copy in place of any earlier one, whole and flushed.
  base::Status Commit() {
    TRY(Drain());
    TRY(base::SyncFd(file_.get(), temp_));
    file_.Reset();
    if (::rename(temp_.c_str(), path_.c_str()) != 0)
      return base::Fail(base::ErrnoError("rename", temp_, errno));
    return base::SyncDir(base::filepath::Dir(path_));
  }

  int64_t Messages() const { return messages_; }
  // The pull's own directory, there until the writer is gone.
  const std::string& dir() const { return temp_dir_; }

 private:
  base::Status Drain() {
    TRY(base::WriteAll(file_.get(), pending_, temp_));
    pending_.clear();
    crashhook::Maybe("syncrestore.pull.copy_drained");
    return base::Ok();
  }

  std::string id_;
  std::string path_;
  std::string temp_dir_;
  std::optional<base::FileLock> lock_;  // held until the directory is gone
  std::string temp_;
  base::UniqueFd file_;
  std::string pending_;
  int64_t messages_ = 0;
};

}  // namespace

base::Result<std::optional<FileCopy>> Store::FindFileCopy(const schema::Session&) {
  return std::optional<FileCopy>{};
}

base::Result<SessionPull> SessionPull::Begin(Store* store, std::string_view session_id) {
  std::string id(base::TrimSpace(session_id));
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  SessionPull pull(store, id);
  TRY(pull.DecideAgain());
  return pull;
}

base::Status SessionPull::DecideAgain() {
  kept_.clear();
  derive_.reset();
  stored_.reset();
  auto stored = store_->GetSession(id_);
  if (!stored) {
    if (base::Is(stored.error(), sqlite::ErrNotFound)) return base::Ok();
    return base::Fail(stored.error());
  }
  // Held here in a file (captured, restored, or captured after an earlier
  // pull, whose mark the capture leaves): the cloud's copy joins the file's.
  derive_ = TRY(store_->FindFileCopy(*stored));
  kept_ = derive_ ? "" : KeepReason(*stored);
  stored_ = std::move(*stored);
  return base::Ok();
}

base::Status SessionPull::Session(syncmodel::SessionRecord&& r) {
  if (!kept_.empty() || derive_ || r.ID != id_) return base::Ok();
  schema::Session s = TRY(internal::sessionToSchema(r));
  s.Metadata[std::string(kClassificationKey)] = std::string(kPulledClassification);
  s.Metadata[std::string(kPullIncompleteKey)] = "true";
  session_ = std::move(s);
  counts_.Sessions = 1;
  return base::Ok();
}

base::Status SessionPull::Message(syncmodel::MessageRecord&& r) {
  if (!kept_.empty() || derive_ || r.SessionID != id_) return base::Ok();
  schema::Message m = TRY(internal::messageToSchema(r));
  const size_t bytes = m.Text.size();
  pending_.Messages.push_back(std::move(m));
  ++counts_.Messages;
  return Added(bytes);
}

base::Status SessionPull::Chunk(syncmodel::ChunkRecord&& r) {
  if (!kept_.empty() || derive_ || r.SessionID != id_) return base::Ok();
  schema::Chunk c = TRY(internal::chunkToSchema(r));
  const size_t bytes = c.Text.size();
  pending_.Chunks.push_back(std::move(c));
  ++counts_.Chunks;
  return Added(bytes);
}

base::Status SessionPull::Finding(syncmodel::RedactionFinding&& r) {
  if (!kept_.empty() || derive_ || r.SessionID != id_) return base::Ok();
  pending_.RedactionFindings.push_back(TRY(internal::findingToSchema(r)));
  ++counts_.RedactionFindings;
  return Added(0);
}

base::Status SessionPull::Added(size_t bytes) {
  pending_bytes_ += bytes;
  ++pending_records_;
  if (pending_bytes_ < kBatchBytes && pending_records_ < kBatchRecords) return base::Ok();
  if (!session_) {
    // Holding on would let such a reply grow without bound.
    if (pending_bytes_ < 2 * kBatchBytes && pending_records_ < 2 * kBatchRecords) return base::Ok();
    return base::Fail(
        base::Errorf("session snapshot of {} sends records before its session", base::Quote(id_)));
  }
  return Flush();
}

base::Status SessionPull::Flush() {
  if (!wrote_) {
    // A capture, an import or a restore may have written the session since
    // Begin: decided again right before the first write (PullWhole checks
    // the decision once more in its transaction).
    TRY(DecideAgain());
    if (!kept_.empty() || derive_) {
      pending_ = sqlite::SessionImport{};
      pending_bytes_ = pending_records_ = 0;
      return base::Ok();
    }
  }
  pending_.Session = *session_;
  // The first batch takes the place of whatever an earlier pull left.
  pending_.Replace = !wrote_;
  TRY(store_->ImportSession(pending_));
  wrote_ = true;
  pending_ = sqlite::SessionImport{};
  pending_bytes_ = pending_records_ = 0;
  return base::Ok();
}

base::Result<SnapshotImportResult> SessionPull::Finish(const base::Context& ctx,
                                                       std::string server_watermark) {
  counts_.ServerWatermark = std::move(server_watermark);
  if (!kept_.empty() || derive_)
    return SnapshotImportResult{.ServerWatermark = counts_.ServerWatermark};
  if (!session_) {
    if (pending_records_ > 0) {
      return base::Fail(base::Errorf("session snapshot of {} sends records before its session",
                                     base::Quote(id_)));
    }
    return counts_;
  }
  TRY(ctx.Err());
  // The last write carries the session without its incomplete mark, so a
  // pull of one batch is one transaction.
  session_->Metadata.erase(std::string(kPullIncompleteKey));
  TRY(Flush());
  if (!kept_.empty() || derive_)
    return SnapshotImportResult{.ServerWatermark = counts_.ServerWatermark};
  return counts_;
}

namespace {

// The archive as the pull's reads see it through `read`, its writes kept
// in the spill for the committer's transaction: what a pull prepares
// before the lock.
class PreparedTarget final : public Store {
 public:
  PreparedTarget(sqlite::Reader read, internal::BatchSpill& spill) : read_(read), spill_(spill) {}
  base::Result<schema::Session> GetSession(const std::string& id) override {
    return sqlite::GetSession(read_, id);
  }
  base::Status ImportSession(const sqlite::SessionImport& import) override {
    return spill_.Append(import);
  }
  base::Status UpsertChunks(const std::vector<schema::Chunk>&) override {
    return base::Fail(base::NewError("a pull writes through ImportSession only"));
  }
  base::Status UpsertRedactionFindings(const std::vector<schema::RedactionFinding>&) override {
    return base::Fail(base::NewError("a pull writes through ImportSession only"));
  }
  base::Result<std::optional<FileCopy>> FindFileCopy(const schema::Session& session) override {
    return syncrestore::FindFileCopy(read_, session);
  }

 private:
  sqlite::Reader read_;
  internal::BatchSpill& spill_;
};

bool SameStored(const std::optional<schema::Session>& a, const std::optional<schema::Session>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->MessageCount == b->MessageCount && a->EventCount == b->EventCount &&
         a->UpdatedAt == b->UpdatedAt && a->Metadata == b->Metadata &&
         a->ContentHash == b->ContentHash;
}

bool SameFile(const std::optional<FileCopy>& a, const std::optional<FileCopy>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->SourceType == b->SourceType && a->Path == b->Path && a->Kind == b->Kind;
}

// The pull as a unit: decided, and the reply decoded into the batches it
// writes (or the derivation prepared), before the lock; checked, and
// written, in the committer's transaction.
class PullUnit final : public sqlite::Unit {
 public:
  PullUnit(const base::Context& ctx, sqlite::Store& archive, Store* target, std::string id,
           const std::function<base::Status(syncmodel::SnapshotSink&)>& feed,
           std::string server_watermark, std::string copy_path, int64_t copy_messages,
           std::string spill_dir, const DeriveFn& derive)
      : ctx_(ctx),
        archive_(archive),
        target_(target),
        id_(std::move(id)),
        feed_(feed),
        watermark_(std::move(server_watermark)),
        copy_path_(std::move(copy_path)),
        copy_messages_(copy_messages),
        spill_dir_(std::move(spill_dir)),
        derive_(derive) {}

  std::string_view What() const override { return "pull"; }

  base::Status Prepare(sqlite::Reader read) override {
    derived_.reset();
    if (spill_) {
      TRY(spill_->Clear());
    } else {
      spill_.emplace(TRY(internal::BatchSpill::Create(spill_dir_)));
    }
    PreparedTarget target(read, *spill_);
    SessionPull pull = TRY(SessionPull::Begin(&target, id_));
    Note(pull);
    if (!kept_.empty()) return base::Ok();
    if (!from_) {
      // The reply decoded and batched here, not under the lock.
      TRY(feed_(pull));
      result_ = TRY(pull.Finish(ctx_, watermark_));
      Note(pull);  // decided again before its first batch
      if (!kept_.empty()) return base::Ok();
      if (!from_) return base::Ok();
    }
    if (!derive_) return base::Fail(base::NewError("derive is required"));
    auto made = derive_(ctx_, archive_, *stored_, *from_, State());
    if (!made) return base::Fail(base::Wrap(made.error(), "derive session from its copies"));
    derived_ = std::move(*made);
    if (auto st = derived_->Prepare(read); !st) {
      return base::Fail(base::Wrap(st.error(), "derive session from its copies"));
    }
    result_ = SnapshotImportResult{
        .ServerWatermark = watermark_, .Sessions = 1, .Messages = copy_messages_};
    return base::Ok();
  }

  // A capture, an import or a restore may have written the session since
  // it was read: decided again where nothing can come between.
  base::Result<bool> Holds(sqlite::Tx& tx) override {
    std::optional<schema::Session> stored = TRY(sqlite::IfFound(sqlite::GetSession(tx, id_)));
    if (!SameStored(stored, stored_)) return false;
    if (stored && !SameFile(TRY(syncrestore::FindFileCopy(tx, *stored)), from_)) return false;
    return !derived_ || TRY(derived_->Holds(tx));
  }

  base::Status Write(sqlite::Tx& tx) override {
    if (!kept_.empty()) return base::Ok();
    TRY(sqlite::UpsertImportState(tx, State()));
    if (derived_) {
      if (auto st = derived_->Write(tx); !st) {
        return base::Fail(base::Wrap(st.error(), "derive session from its copies"));
      }
      return base::Ok();
    }
    // Read back a batch at a time, as decoded before the lock.
    return spill_->ForEach(
        [&](const sqlite::SessionImport& batch) { return target_->ImportSession(tx, batch); });
  }

  base::Status Finish(sqlite::Tx& tx) override {
    if (!derived_) return base::Ok();
    if (auto st = derived_->Finish(tx); !st) {
      return base::Fail(base::Wrap(st.error(), "derive session from its copies"));
    }
    return base::Ok();
  }

  void Undo() override {
    if (derived_) derived_->Undo();
  }

  const std::string& Kept() const { return kept_; }
  const SnapshotImportResult& Result() const { return result_; }

 private:
  void Note(const SessionPull& pull) {
    kept_ = pull.Kept();
    from_ = pull.DerivedFrom();
    stored_ = pull.Stored();
  }

  // The pulled copy's import state.
  sqlite::ImportState State() const {
    sqlite::ImportState state;
    state.SourceType = std::string(kPulledCopyType);
    state.SourcePath = copy_path_;
    state.SessionID = id_;
    state.Kind = copies::CopyKind::PulledCopy;
    return state;
  }

  const base::Context& ctx_;
  sqlite::Store& archive_;
  Store* target_;
  std::string id_;
  const std::function<base::Status(syncmodel::SnapshotSink&)>& feed_;
  std::string watermark_;
  std::string copy_path_;
  int64_t copy_messages_;
  std::string spill_dir_;
  const DeriveFn& derive_;
  std::string kept_;
  std::optional<FileCopy> from_;
  std::optional<schema::Session> stored_;
  std::unique_ptr<sqlite::Unit> derived_;
  std::optional<internal::BatchSpill> spill_;
  SnapshotImportResult result_;
};

}  // namespace

base::Result<SnapshotImportResult> PullWhole(
    const base::Context& ctx, sqlite::Store& archive, SessionPull& pull,
    const std::function<base::Status(syncmodel::SnapshotSink&)>& feed, std::string server_watermark,
    std::string_view data_dir, const DeriveFn& derive) {
  if (!pull.Kept().empty())
    return SnapshotImportResult{.ServerWatermark = std::move(server_watermark)};
  // The cloud's copy is on disk before the lock is taken: no other writer
  // waits on the reply being read.
  const std::string copy_path = copies::PulledCopyPath(data_dir, pull.SessionID());
  CopyWriter copy(pull.SessionID(), copy_path);
  if (auto st = copy.Open(); !st) return base::Fail(base::Wrap(st.error(), "write pulled copy"));
  TRY(feed(copy));
  if (auto st = copy.Commit(); !st) return base::Fail(base::Wrap(st.error(), "write pulled copy"));
  // One transaction over every write: a pull that fails midway leaves
  // nothing of itself, and the copy an earlier pull wrote stays whole.
  PullUnit unit(ctx, archive, pull.store(), pull.SessionID(), feed, server_watermark, copy_path,
                copy.Messages(), copy.dir(), derive);
  TRY(sqlite::Commit(archive, unit));
  // What the caller's pull says now: written, derived, or kept after all.
  TRY(pull.DecideAgain());
  if (!unit.Kept().empty()) return SnapshotImportResult{.ServerWatermark = server_watermark};
  return unit.Result();
}

base::Result<SnapshotImportResult> ApplySessionPull(const base::Context& ctx, Store* store,
                                                    std::string_view session_id,
                                                    const syncmodel::Snapshot& snapshot) {
  SessionPull pull = TRY(SessionPull::Begin(store, session_id));
  if (!pull.Kept().empty())
    return SnapshotImportResult{.ServerWatermark = snapshot.ServerWatermark};
  for (syncmodel::SessionRecord r : snapshot.Sessions) TRY(pull.Session(std::move(r)));
  for (syncmodel::MessageRecord r : snapshot.Messages) TRY(pull.Message(std::move(r)));
  for (syncmodel::ChunkRecord r : snapshot.Chunks) TRY(pull.Chunk(std::move(r)));
  for (syncmodel::RedactionFinding r : snapshot.RedactionFindings) TRY(pull.Finding(std::move(r)));
  return pull.Finish(ctx, snapshot.ServerWatermark);
}

}  // namespace strovia::syncrestore
