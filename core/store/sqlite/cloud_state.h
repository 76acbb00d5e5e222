// Records of the archive's cloud-side ledgers: the normalized sync queue, the
// artifact upload ledger, restore progress and source offloads. The store
// keeps their words (states, kinds, actions) uninterpreted except where an
// operation in store.h says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/schema/schema.h"

namespace strovia::sqlite {

// ---- sync queue ----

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

// ---- artifact upload ledger ----

// One part receipt the cloud acknowledged.
struct ArtifactUploadPart {
  int64_t PartNumber = 0;
  std::string ETag;
  std::string Checksum;
  int64_t Size = 0;
};

// One captured generation of one source (and session within it) on its way
// to the cloud. Identity: ID, and (SourceType, SourceID, SourceSessionID,
// Generation).
struct ArtifactUpload {
  std::string ID;          // required
  std::string SourceType;  // SourceType
  std::string SourceRoot;
  std::string SourcePath;  // required
  std::string SourceID;    // required
  std::string SourceSessionID;
  std::string SessionID;  // archive session id; empty when unknown
  uint64_t Generation = 0;  // required, not 0
  uint64_t ParentGeneration = 0;
  std::string Kind;
  std::string Coverage;
  std::string Checkpoint;
  std::string ParserHint;
  std::string ContentType;
  int64_t ByteLength = 0;
  int64_t PartSize = 0;
  std::string Checksum;  // empty until hashed
  base::Time CapturedAt;  // zero: now
  std::string Watermark;
  std::string SpoolPath;
  std::string RemoteArtifactID;  // empty until the cloud accepted the upload
  std::vector<ArtifactUploadPart> AcknowledgedParts;  // by part number
  std::string State;  // empty: "planned"
  bool LexicalReady = false;
  bool SemanticReady = false;
  std::string SemanticModelVersion;
  int64_t RetryCount = 0;
  base::Time NextRetryAt;  // zero: none
  std::string LastErrorCode;
  std::string LastError;
  base::Time CreatedAt;  // zero: CapturedAt
  base::Time UpdatedAt;  // zero: now; orders the listings
};

// Upload rows per state word over the whole ledger, with the state and error
// of the most recently updated row ("" when the ledger is empty).
struct ArtifactUploadStateSummary {
  std::map<std::string, int64_t> Counts;  // only words that occur
  std::string LatestState;
  std::string LatestError;
};

// This machine's eligible sessions, each classified by its latest upload.
// The five classes add up to Total.
struct ArtifactUploadThreadCounts {
  int64_t Total = 0;
  int64_t BackedUp = 0;    // "verified", "processing", "searchable"
  int64_t Uploading = 0;   // "hashing", "uploading"
  int64_t Confirming = 0;  // "uploaded"
  int64_t Queued = 0;      // anything else, or no upload at all
  int64_t Attention = 0;   // "blocked", "retrying"
  // The error code (else error text) shared by the most threads in
  // attention; ties go to the one that sorts first. "" when none.
  std::string AttentionReason;
};

// ---- restore state ----

// One local restore from a cloud restore manifest.
struct RestoreManifestState {
  std::string ID;                // required: the restore's id
  std::string RemoteManifestID;  // required
  std::string State;             // required
  std::string Scope;             // JSON text, stored as given ("" stays "")
  std::string ErrorCode;
  base::Time CreatedAt;  // zero: now; the first write's value is kept
  base::Time UpdatedAt;  // zero: CreatedAt
  base::Time ExpiresAt;  // required
};

// One artifact generation downloaded by a restore.
// Invariant: 0 <= ReceivedBytes <= ByteLength.
struct RestoreStagingState {
  std::string RestoreID;   // required; names a RestoreManifestState
  std::string ArtifactID;  // required
  uint64_t Generation = 0;  // required, not 0
  std::string Path;        // required: the staging file
  int64_t ByteLength = 0;
  int64_t ReceivedBytes = 0;
  std::string Checksum;
  std::string State;  // required
  std::string ErrorCode;
  base::Time UpdatedAt;  // zero: now
};

// ---- source offloads ----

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

}  // namespace strovia::sqlite
