// The normalized sync queue: one row per planned batch of the archive's
// sync and its outcome. Planning and building a batch live beside the sync
// boundary (core/syncbatch), which owns the wire records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// One planned batch of the normalized sync and its outcome.
struct SyncQueueEntry {
  std::string ID;             // "sync_" + 32 lower-case hex digits
  std::string Watermark;      // of the view the entry was planned for
  std::string Status;         // "planned", "blocked", "uploaded" or "rejected"
  std::string RedactionGate;  // "ok" or "blocked"
  int64_t SessionCount = 0;
  int64_t ChunkCount = 0;
  int64_t FindingCount = 0;
  base::Time CreatedAt;  // zero: the time of the write
  // "dry_run", "uploaded_at", "server_watermark", "applied_count",
  // "rejected_at", "rejection_reason".
  schema::StringMap Metadata;
};

base::Status MarkSyncQueueUploaded(Store& store, const SyncQueueEntry& entry,
                                   std::string_view server_watermark, int64_t applied_count);
base::Status MarkSyncQueueRejected(Store& store, const SyncQueueEntry& entry,
                                   std::string_view reason);
// Newest first, then by id; limit <= 0 means 50.
base::Result<std::vector<SyncQueueEntry>> ListSyncQueueEntries(Store& store, int64_t limit);
// Inserts or replaces entries by id in one transaction; all or nothing.
base::Status UpsertSyncQueueEntries(Store& store, const std::vector<SyncQueueEntry>& entries);

namespace internal {
class Conn;
// The entry of that id, read on the caller's connection (inside its read or
// transaction); found = false when there is none.
base::Result<std::pair<SyncQueueEntry, bool>> GetSyncQueueEntry(Conn& conn, const std::string& id);
}  // namespace internal

}  // namespace strovia::sqlite
