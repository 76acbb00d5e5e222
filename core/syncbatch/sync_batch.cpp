// Planning a sync batch over the archive's canonical view, and building it
// as the wire request the cloud takes.
#include "core/syncbatch/sync_batch.h"

#include "core/base/text.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/sqlite/internal.h"
#include "core/syncbatch/sync_view.h"

namespace strovia::sqlite {

namespace {

// Collects the view's records for a batch.
class BatchCollector final : public internal::SyncViewSink {
 public:
  explicit BatchCollector(syncmodel::BatchRequest& batch) : b_(batch) {}
  base::Status Session(syncmodel::SessionRecord&& r) override {
    b_.Sessions.push_back(std::move(r));
    return base::Ok();
  }
  base::Status Message(syncmodel::MessageRecord&& r) override {
    b_.Messages.push_back(std::move(r));
    return base::Ok();
  }
  base::Status Chunk(syncmodel::ChunkRecord&& r) override {
    b_.Chunks.push_back(std::move(r));
    return base::Ok();
  }
  base::Status Finding(syncmodel::RedactionFinding&& r) override {
    b_.RedactionFindings.push_back(std::move(r));
    return base::Ok();
  }

 private:
  syncmodel::BatchRequest& b_;
};

}  // namespace

base::Result<std::vector<SyncQueueEntry>> PlanSyncQueue(Store& store) {
  const std::set<std::string> excluded = TRY(ListSyncExcludedSessionIDs(store));
  // Planning needs only the fingerprint and the counts: the view streams
  // through the hasher and is never held.
  internal::SyncWatermarkHasher hasher;
  std::string id;
  {
    auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
    TRY(internal::StreamCanonicalSyncView(*lease, excluded, hasher));
    if (hasher.sessions() == 0 && hasher.chunks() == 0) return std::vector<SyncQueueEntry>{};
  }
  SyncQueueEntry entry;
  entry.Watermark = hasher.Finish();
  entry.ID = internal::SyncBatchID(entry.Watermark);
  {
    auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
    auto [stored, found] = TRY(internal::GetSyncQueueEntry(*lease, entry.ID));
    if (found && (stored.Status == "uploaded" || stored.Status == "rejected")) {
      return std::vector<SyncQueueEntry>{std::move(stored)};
    }
  }
  entry.Status = "planned";
  entry.RedactionGate = "ok";
  entry.SessionCount = hasher.sessions();
  entry.ChunkCount = hasher.chunks();
  entry.FindingCount = hasher.findings();
  entry.CreatedAt = internal::StoreAccess::clock(store).Now().UTC();
  entry.Metadata = {{"dry_run", "true"}};
  TRY(UpsertSyncQueueEntries(store, {entry}));
  return std::vector<SyncQueueEntry>{std::move(entry)};
}

base::Result<syncmodel::BatchRequest> BuildSyncBatch(Store& store, const SyncQueueEntry& entry,
                                                     std::string_view client_id) {
  const std::set<std::string> excluded = TRY(ListSyncExcludedSessionIDs(store));
  syncmodel::BatchRequest batch;
  {
    auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
    BatchCollector collector(batch);
    TRY(internal::StreamCanonicalSyncView(*lease, excluded, collector));
  }
  const std::string current = TRY(internal::SyncWatermark(batch));
  if (current != entry.Watermark) {
    return base::Fail(base::Errorf("sync view changed after planning: planned {}, current {}",
                                   base::Quote(entry.Watermark), base::Quote(current)));
  }
  std::string_view client = base::TrimSpace(client_id);
  batch.ClientID = client.empty() ? "local" : std::string(client);
  batch.SourceType = "import";
  batch.SourceWatermark = entry.Watermark;
  if (auto it = entry.Metadata.find("server_watermark"); it != entry.Metadata.end()) {
    batch.PreviousServerWatermark = it->second;
  }
  batch.IdempotencyKey = entry.ID;
  return batch;
}

}  // namespace strovia::sqlite
