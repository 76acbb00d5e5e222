// Pulling one session: the archive's own copy is kept when it is the better
// one; otherwise the streamed records go in, batch by batch.
#include <utility>

#include "core/base/text.h"
#include "core/store/sqlite/import.h"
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

}  // namespace

base::Result<SessionPull> SessionPull::Begin(Store* store, std::string_view session_id) {
  std::string id(base::TrimSpace(session_id));
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  SessionPull pull(store, id);
  auto stored = store->GetSession(id);
  if (stored) {
    pull.kept_ = KeepReason(*stored);
  } else if (!base::Is(stored.error(), sqlite::ErrNotFound)) {
    return base::Fail(stored.error());
  }
  return pull;
}

base::Status SessionPull::DecideAgain() {
  auto stored = store_->GetSession(id_);
  if (stored) {
    kept_ = KeepReason(*stored);
  } else if (!base::Is(stored.error(), sqlite::ErrNotFound)) {
    return base::Fail(stored.error());
  }
  return base::Ok();
}

base::Status SessionPull::Session(syncmodel::SessionRecord&& r) {
  if (!kept_.empty() || r.ID != id_) return base::Ok();
  schema::Session s = TRY(internal::sessionToSchema(r));
  s.Metadata[std::string(kClassificationKey)] = std::string(kPulledClassification);
  s.Metadata[std::string(kPullIncompleteKey)] = "true";
  session_ = std::move(s);
  counts_.Sessions = 1;
  return base::Ok();
}

base::Status SessionPull::Message(syncmodel::MessageRecord&& r) {
  if (!kept_.empty() || r.SessionID != id_) return base::Ok();
  schema::Message m = TRY(internal::messageToSchema(r));
  const size_t bytes = m.Text.size();
  pending_.Messages.push_back(std::move(m));
  ++counts_.Messages;
  return Added(bytes);
}

base::Status SessionPull::Chunk(syncmodel::ChunkRecord&& r) {
  if (!kept_.empty() || r.SessionID != id_) return base::Ok();
  schema::Chunk c = TRY(internal::chunkToSchema(r));
  const size_t bytes = c.Text.size();
  pending_.Chunks.push_back(std::move(c));
  ++counts_.Chunks;
  return Added(bytes);
}

base::Status SessionPull::Finding(syncmodel::RedactionFinding&& r) {
  if (!kept_.empty() || r.SessionID != id_) return base::Ok();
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
    // Begin: decided again right before the first write, which within
    // PullWhole's transaction nothing can come between.
    TRY(DecideAgain());
    if (!kept_.empty()) {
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
  if (!kept_.empty()) return SnapshotImportResult{.ServerWatermark = counts_.ServerWatermark};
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
  if (!kept_.empty()) return SnapshotImportResult{.ServerWatermark = counts_.ServerWatermark};
  return counts_;
}

base::Result<SnapshotImportResult> PullWhole(
    const base::Context& ctx, sqlite::Store& archive, SessionPull& pull,
    const std::function<base::Status(syncmodel::SnapshotSink&)>& feed,
    std::string server_watermark) {
  if (!pull.Kept().empty())
    return SnapshotImportResult{.ServerWatermark = std::move(server_watermark)};
  // One transaction over every batch: a pull that fails midway leaves
  // nothing of itself, and the copy an earlier pull wrote stays whole.
  sqlite::WriteGroup group = TRY(archive.GroupWrites());
  TRY(pull.DecideAgain());
  if (!pull.Kept().empty())
    return SnapshotImportResult{.ServerWatermark = std::move(server_watermark)};
  TRY(feed(pull));
  SnapshotImportResult result = TRY(pull.Finish(ctx, std::move(server_watermark)));
  TRY(group.Commit());
  return result;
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
