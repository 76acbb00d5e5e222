// Source offloads: one row per session whose source file is being offloaded,
// is offloaded or is being restored, the two atomic claims that keep two
// processes off the same file, and the audit trail.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// The offload of one session's source file, keyed by session.
struct SourceOffload {
  std::string SessionID;   // required (not blank); names a session
  std::string SourceType;  // required; SourceType
  std::string SourceRoot;  // required (not blank)
  std::string SourcePath;  // required (not blank)
  std::string SourceSessionID;
  std::string MachineID;
  // Upload ids whose verified backup covers the file; always trimmed,
  // without blanks or duplicates, sorted.
  std::vector<std::string> ArtifactIDs;
  uint64_t LatestGeneration = 0;
  int64_t SourceBytes = 0;
  std::string SourceChecksum;
  uint32_t SourceMode = 0;  // zero: 0600
  std::string PendingPath;
  // Required. The store acts on "failed", "cloud_only" and "restoring".
  std::string State;
  bool KeepLocal = false;
  std::string LastErrorCode;
  base::Time OffloadedAt;  // zero: none
  base::Time RestoredAt;   // zero: none
  base::Time CreatedAt;    // zero: now
  base::Time UpdatedAt;    // zero: now
};

// One step of an offload or a restore, kept after its session is gone.
struct SourceOffloadAudit {
  std::string ID;         // required (not blank)
  std::string SessionID;  // required (not blank)
  std::string Action;     // required (not blank)
  std::string Actor;      // required (not blank)
  int64_t Bytes = 0;
  base::Time CreatedAt;  // zero: now
  std::string ErrorCode;
};

// Inserts or replaces the session's row (every column, created_at included).
base::Status UpsertSourceOffload(Store& store, const SourceOffload& offload);
// Atomically takes the session's file for an offload: true when no row
// existed or the row had "failed" (the creation time is then kept); false,
// with nothing changed, when a row in any other state exists.
base::Result<bool> ClaimSourceOffload(Store& store, const SourceOffload& offload);
// Atomically moves a "cloud_only" row to "restoring" (error code cleared,
// updated at `at`, zero meaning now) and returns it; claimed = false when
// there is no such row.
base::Result<std::pair<SourceOffload, bool>> ClaimSourceRestore(Store& store,
                                                                std::string_view session_id,
                                                                const base::Time& at);
// ErrNotFound (wrapped) when the session has no row.
base::Result<SourceOffload> GetSourceOffload(Store& store, const std::string& session_id);
// Most recently updated first, then by session id.
base::Result<std::vector<SourceOffload>> ListSourceOffloads(Store& store);
// Plain insert: an id that exists fails.
base::Status InsertSourceOffloadAudit(Store& store, const SourceOffloadAudit& audit);
// Oldest first, then by id.
base::Result<std::vector<SourceOffloadAudit>> ListSourceOffloadAudits(
    Store& store, const std::string& session_id);

}  // namespace strovia::sqlite
