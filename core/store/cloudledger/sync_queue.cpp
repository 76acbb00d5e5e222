// The normalized sync queue: its rows and the outcome of each batch.
#include "core/store/cloudledger/sync_queue.h"

#include "core/base/text.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

namespace {

// The order here is a contract: ScanSyncQueueEntry reads these columns by index 0 to 8, and the
// upsert binds them as parameters 1 to 9. A column added or moved must change in all of these
// places.
#define QUEUE_COLUMNS                                                                  \
  "id, watermark, status, redaction_gate, session_count, chunk_count, finding_count, " \
  "created_at, metadata"
// A conflict on id overwrites every other column, created_at included, so the entry passed in must
// be complete.
constexpr char kUpsertEntry[] =
    "INSERT INTO sync_queue(" QUEUE_COLUMNS
    ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET watermark = excluded.watermark, status = excluded.status, "
    "redaction_gate = excluded.redaction_gate, session_count = excluded.session_count, "
    "chunk_count = excluded.chunk_count, finding_count = excluded.finding_count, "
    "created_at = excluded.created_at, metadata = excluded.metadata";
constexpr char kGetEntry[] = "SELECT " QUEUE_COLUMNS " FROM sync_queue WHERE id = ?";
// The id breaks ties between equal creation times, which keeps the order stable.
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

// Returns the first problem found. Status and gate must match exactly, including case. Blank ids
// and watermarks are refused, but surrounding spaces are not removed from accepted ones. Counts,
// time and metadata are not checked.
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

// Marks carry times in RFC 3339 with trailing fraction zeros dropped.
std::string MarkTime(const base::Time& now) {
  // Half past a second gives 10:00:00.5Z here, where EncodeTime writes nine fraction digits.
  // EncodeTime is the fallback when formatting fails.
  return base::FormatRFC3339Nano(now.UTC()).value_or(internal::EncodeTime(now));
}

}  // namespace

// Works on a copy, so the caller's entry is unchanged. The stored row is not read first: counts,
// creation time and other metadata keys come from the entry given, and a missing row is inserted.
// Status and gate are overwritten whatever they were.
base::Status MarkSyncQueueUploaded(Store& store, const SyncQueueEntry& entry,
                                   std::string_view server_watermark, int64_t applied_count) {
  SyncQueueEntry e = entry;
  e.Status = "uploaded";
  e.RedactionGate = "ok";
  e.Metadata["dry_run"] = "false";
  e.Metadata["uploaded_at"] = MarkTime(internal::StoreAccess::clock(store).Now());
  e.Metadata["server_watermark"] = std::string(server_watermark);
  e.Metadata["applied_count"] = std::to_string(applied_count);
  return UpsertSyncQueueEntries(store, {e});
}

// Same path as the uploaded mark, but the gate becomes blocked. The reason is trimmed, and a blank
// one is stored as empty text.
base::Status MarkSyncQueueRejected(Store& store, const SyncQueueEntry& entry,
                                   std::string_view reason) {
  SyncQueueEntry e = entry;
  e.Status = "rejected";
  e.RedactionGate = "blocked";
  e.Metadata["dry_run"] = "false";
  e.Metadata["rejected_at"] = MarkTime(internal::StoreAccess::clock(store).Now());
  e.Metadata["rejection_reason"] = std::string(base::TrimSpace(reason));
  return UpsertSyncQueueEntries(store, {e});
}

base::Result<std::vector<SyncQueueEntry>> ListSyncQueueEntries(Store& store, int64_t limit) {
  // SQLite treats a negative LIMIT as no limit and zero as no rows, so both are replaced with 50
  // before binding.
  if (limit <= 0) limit = 50;
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListEntries, "list sync queue entries"));
  st->BindInt64(1, limit);
  std::vector<SyncQueueEntry> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(
          row.error(), first ? "list sync queue entries" : "iterate sync queue entries"));
    }
    if (!*row) return out;
    out.push_back(ScanSyncQueueEntry(*st));
  }
}

// The batch shares one CommitWrite callback and one prepared statement. Any error ends the loop
// and is returned from the callback. An empty batch passes through without running the statement.
base::Status UpsertSyncQueueEntries(Store& store, const std::vector<SyncQueueEntry>& entries) {
  return CommitWrite(store, "sync queue", [&](Tx& tx) -> base::Status {
    auto lease = TRY(internal::Use(tx));
    auto st = TRY(lease->Prepare(kUpsertEntry, "upsert sync queue entry"));
    for (size_t i = 0; i < entries.size(); ++i) {
      const SyncQueueEntry& e = entries[i];
      // Checked just before its own write, so a bad third entry is found after the first two have
      // run. The index in the message counts from zero, making that one entry 2.
      if (base::Status valid = ValidateSyncQueueEntry(e); !valid) {
        return base::Fail(base::Wrapf(valid.error(), "validate sync queue entry {}", i));
      }
      // The clock is read per entry, so entries without a time in one batch need not share the
      // same one.
      const std::string created = internal::EncodeTime(
          e.CreatedAt.IsZero() ? internal::StoreAccess::clock(store).Now() : e.CreatedAt);
      const std::string metadata = internal::EncodeStringMap(e.Metadata);
      // Needed before rebinding, as the previous pass has already run the statement.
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
    st->Reset();
    return base::Ok();
  });
}

// Uses the connection it is handed instead of leasing one from the pool. A missing row is not an
// error: the flag is false and the entry is empty, so callers must check the flag before using the
// entry.
base::Result<std::pair<SyncQueueEntry, bool>> internal::GetSyncQueueEntry(Conn& conn,
                                                                          const std::string& id) {
  auto st = TRY(conn.Prepare(kGetEntry, "scan sync queue entry"));
  st->BindTextRef(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "scan sync queue entry"));
  if (!*row) return std::pair{SyncQueueEntry{}, false};
  return std::pair{ScanSyncQueueEntry(*st), true};
}

}  // namespace strovia::sqlite
