// The normalized sync queue: planning a batch over the canonical view,
// building it, and recording its outcome.
#include "core/base/text.h"
#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/sync_view.h"

namespace strovia::sqlite {

namespace {

// One column list serves the upsert and both selects, so its order is a contract:
// ScanSyncQueueEntry reads these as columns 0 to 8, and UpsertSyncQueueEntries binds them as
// parameters 1 to 9. A column added or moved here has to change in both.
#define QUEUE_COLUMNS                                                                      \
  "id, watermark, status, redaction_gate, session_count, chunk_count, finding_count, " \
  "created_at, metadata"
// On a known id every other column is replaced, created_at and metadata included, so callers pass
// a complete entry and not just the changed fields.
constexpr char kUpsertEntry[] =
    "INSERT INTO sync_queue(" QUEUE_COLUMNS ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET watermark = excluded.watermark, status = excluded.status, "
    "redaction_gate = excluded.redaction_gate, session_count = excluded.session_count, "
    "chunk_count = excluded.chunk_count, finding_count = excluded.finding_count, "
    "created_at = excluded.created_at, metadata = excluded.metadata";
constexpr char kGetEntry[] = "SELECT " QUEUE_COLUMNS " FROM sync_queue WHERE id = ?";
// The id breaks ties between entries created at the same time, which keeps the order stable.
constexpr char kListEntries[] =
    "SELECT " QUEUE_COLUMNS " FROM sync_queue ORDER BY created_at DESC, id ASC LIMIT ?";
#undef QUEUE_COLUMNS

// Status and gate are taken as stored; bad times and metadata read as empty.
SyncQueueEntry ScanSyncQueueEntry(const sql::Statement& st) {
  SyncQueueEntry e;
  e.ID = st.ColumnText(0);
  e.Watermark = st.ColumnText(1);
  e.Status = st.ColumnText(2);
  e.RedactionGate = st.ColumnText(3);
  e.SessionCount = st.ColumnInt64(4);
  e.ChunkCount = st.ColumnInt64(5);
  e.FindingCount = st.ColumnInt64(6);
  e.CreatedAt = internal::DecodeTime(st.ColumnText(7));
  e.Metadata = internal::DecodeStringMap(st.ColumnText(8));
  return e;
}

// Checks each field on its own: status and gate are not compared with each other, and the counts
// and metadata are not looked at. ID and watermark must hold more than whitespace, but are stored
// untrimmed.
base::Status ValidateSyncQueueEntry(const SyncQueueEntry& e) {
  if (base::TrimSpace(e.ID).empty()) return base::Fail(base::NewError("id is required"));
  if (base::TrimSpace(e.Watermark).empty()) {
    return base::Fail(base::NewError("watermark is required"));
  }
  if (e.Status != "planned" && e.Status != "blocked" && e.Status != "uploaded" &&
      e.Status != "rejected") {
    return base::Fail(base::Errorf("unsupported sync status {}", base::Quote(e.Status)));
  }
  if (e.RedactionGate != "ok" && e.RedactionGate != "blocked") {
    return base::Fail(base::Errorf("unsupported redaction gate {}", base::Quote(e.RedactionGate)));
  }
  return base::Ok();
}

// The entry of that id; found = false when there is none.
base::Result<std::pair<SyncQueueEntry, bool>> GetSyncQueueEntry(internal::Conn& conn,
                                                                const std::string& id) {
  auto st = TRY(conn.Prepare(kGetEntry, "scan sync queue entry"));
  st->BindTextRef(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "scan sync queue entry"));
  // A missing row is an ordinary answer, not an error: planning takes it to mean that the batch is
  // new.
  if (!*row) return std::pair{SyncQueueEntry{}, false};
  return std::pair{ScanSyncQueueEntry(*st), true};
}

// Marks carry times in RFC 3339 with trailing fraction zeros dropped.
std::string MarkTime(const base::Time& now) {
  return base::FormatRFC3339Nano(now.UTC()).value_or(internal::EncodeTime(now));
}

// Collects the view's records for a batch.
class BatchCollector final : public internal::SyncViewSink {
 public:
  // Holds only a reference, so the batch must outlive the collector.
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

// Returns no entry or exactly one. The id is derived from the view's watermark, so planning again
// over an unchanged view finds the same row instead of adding another.
base::Result<std::vector<SyncQueueEntry>> Store::PlanSyncQueue() {
  const std::set<std::string> excluded = TRY(ListSyncExcludedSessionIDs());
  // Planning needs only the fingerprint and the counts: the view streams
  // through the hasher and is never held.
  internal::SyncWatermarkHasher hasher;
  std::string id;
  {
    // The block gives the lease back before the later steps take their own. An in-memory store has
    // a single connection, and UpsertSyncQueueEntries could not get it while this one was held.
    auto lease = TRY(pool_->Acquire());
    TRY(internal::StreamCanonicalSyncView(*lease, excluded, hasher));
    // With neither sessions nor chunks there is nothing to plan, and no row is written. Either one
    // is enough to go on: 0 sessions and 3 chunks still make an entry.
    if (hasher.sessions() == 0 && hasher.chunks() == 0) return std::vector<SyncQueueEntry>{};
  }
  SyncQueueEntry entry;
  entry.Watermark = hasher.Finish();
  entry.ID = internal::SyncBatchID(entry.Watermark);
  {
    auto lease = TRY(pool_->Acquire());
    auto [stored, found] = TRY(GetSyncQueueEntry(*lease, entry.ID));
    // A finished batch is returned as stored, with its outcome metadata; going on would reset it
    // to planned. An entry stored as planned or blocked falls through and is overwritten with a
    // new creation time.
    if (found && (stored.Status == "uploaded" || stored.Status == "rejected")) {
      return std::vector<SyncQueueEntry>{std::move(stored)};
    }
  }
  entry.Status = "planned";
  entry.RedactionGate = "ok";
  entry.SessionCount = hasher.sessions();
  entry.ChunkCount = hasher.chunks();
  entry.FindingCount = hasher.findings();
  entry.CreatedAt = clock_->Now().UTC();
  entry.Metadata = {{"dry_run", "true"}};
  // The braced list copies the entry, so it is still whole when moved into the result below.
  TRY(UpsertSyncQueueEntries({entry}));
  return std::vector<SyncQueueEntry>{std::move(entry)};
}

// Reads the view again, this time holding all its records in memory, and refuses to build when it
// no longer matches the plan. The queue row is neither read nor changed.
base::Result<syncmodel::BatchRequest> Store::BuildSyncBatch(const SyncQueueEntry& entry,
                                                           std::string_view client_id) {
  const std::set<std::string> excluded = TRY(ListSyncExcludedSessionIDs());
  syncmodel::BatchRequest batch;
  {
    auto lease = TRY(pool_->Acquire());
    BatchCollector collector(batch);
    TRY(internal::StreamCanonicalSyncView(*lease, excluded, collector));
  }
  // The exclusions were read anew as well, so excluding a planned session can also make the
  // watermarks differ. The caller then has to plan again.
  const std::string current = TRY(internal::SyncWatermark(batch));
  if (current != entry.Watermark) {
    return base::Fail(base::Errorf("sync view changed after planning: planned {}, current {}",
                                   base::Quote(entry.Watermark), base::Quote(current)));
  }
  // A blank client id becomes "local"; otherwise the trimmed id is used, so " laptop " is sent as
  // "laptop".
  std::string_view client = base::TrimSpace(client_id);
  batch.ClientID = client.empty() ? "local" : std::string(client);
  batch.SourceType = "import";
  batch.SourceWatermark = entry.Watermark;
  // PlanSyncQueue's new entries carry only dry_run; the field keeps its default unless the entry
  // passed in has this key, which MarkSyncQueueUploaded sets.
  if (auto it = entry.Metadata.find("server_watermark"); it != entry.Metadata.end()) {
    batch.PreviousServerWatermark = it->second;
  }
  // The same view content gives the same entry id, so a repeated send carries the same key.
  batch.IdempotencyKey = entry.ID;
  return batch;
}

// Works on a copy and writes the whole row from it: counts and creation time come from the
// caller's entry, not from the stored row. Other metadata keys are kept. Once stored,
// PlanSyncQueue returns this entry for as long as the view stays the same.
base::Status Store::MarkSyncQueueUploaded(const SyncQueueEntry& entry,
                                          std::string_view server_watermark,
                                          int64_t applied_count) {
  SyncQueueEntry e = entry;
  e.Status = "uploaded";
  e.RedactionGate = "ok";
  e.Metadata["dry_run"] = "false";
  e.Metadata["uploaded_at"] = MarkTime(clock_->Now());
  e.Metadata["server_watermark"] = std::string(server_watermark);
  e.Metadata["applied_count"] = std::to_string(applied_count);
  return UpsertSyncQueueEntries({e});
}

// The rejection also sticks: PlanSyncQueue does not plan this batch again until the view's
// watermark changes.
base::Status Store::MarkSyncQueueRejected(const SyncQueueEntry& entry, std::string_view reason) {
  SyncQueueEntry e = entry;
  e.Status = "rejected";
  e.RedactionGate = "blocked";
  e.Metadata["dry_run"] = "false";
  e.Metadata["rejected_at"] = MarkTime(clock_->Now());
  e.Metadata["rejection_reason"] = std::string(base::TrimSpace(reason));
  return UpsertSyncQueueEntries({e});
}

base::Result<std::vector<SyncQueueEntry>> Store::ListSyncQueueEntries(int64_t limit) {
  // Without this, SQLite would read a negative LIMIT as no limit and zero as no rows.
  if (limit <= 0) limit = 50;
  auto lease = TRY(pool_->Acquire());
  auto st = TRY(lease->Prepare(kListEntries, "list sync queue entries"));
  st->BindInt64(1, limit);
  std::vector<SyncQueueEntry> out;
  // The flag only picks the error text: a failure on the first step reads "list", one after two
  // rows reads "iterate", and the rows gathered so far are dropped.
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(
          base::Wrap(row.error(), first ? "list sync queue entries" : "iterate sync queue entries"));
    }
    if (!*row) return out;
    out.push_back(ScanSyncQueueEntry(*st));
  }
}

// All entries are stored or none: if entry 2 fails validation, the return drops the transaction
// and entries 0 and 1 are rolled back with it.
base::Status Store::UpsertSyncQueueEntries(const std::vector<SyncQueueEntry>& entries) {
  auto lease = TRY(pool_->Acquire());
  // Declared after the lease and before the statement, so on an early return the statement goes
  // first, then the transaction rolls back while the connection is still leased.
  auto tx = TRY(internal::BeginWrite(*lease, "sync queue"));
  auto st = TRY(lease->Prepare(kUpsertEntry, "upsert sync queue entry"));
  for (size_t i = 0; i < entries.size(); ++i) {
    const SyncQueueEntry& e = entries[i];
    if (base::Status valid = ValidateSyncQueueEntry(e); !valid) {
      return base::Fail(base::Wrapf(valid.error(), "validate sync queue entry {}", i));
    }
    // A zero creation time is stored as now, but the caller's entry is not updated. Both encoded
    // strings are named locals so that they live until the step below has run.
    const std::string created =
        internal::EncodeTime(e.CreatedAt.IsZero() ? clock_->Now() : e.CreatedAt);
    const std::string metadata = internal::EncodeStringMap(e.Metadata);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, which is the
    // case from the second entry on.
    st->Reset();
    st->BindTextRef(1, e.ID)
        .BindTextRef(2, e.Watermark)
        .BindTextRef(3, e.Status)
        .BindTextRef(4, e.RedactionGate)
        .BindInt64(5, e.SessionCount)
        .BindInt64(6, e.ChunkCount)
        .BindInt64(7, e.FindingCount)
        .BindTextRef(8, created)
        .BindTextRef(9, metadata);
    TRY(internal::RunStep(st, "upsert sync queue entry"));
  }
  // Leaves no write in progress, since SQLite fails a COMMIT with a busy error while one is
  // pending.
  st->Reset();
  return tx.Commit();
}

}  // namespace strovia::sqlite
