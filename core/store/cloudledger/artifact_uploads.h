// The artifact upload ledger: one row per captured generation of a source on
// its way to the cloud, the health summaries over it, and the per-machine
// revocation gate. The store keeps the state words uninterpreted except where
// an operation says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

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
  std::string SessionID;    // archive session id; empty when unknown
  uint64_t Generation = 0;  // required, not 0
  uint64_t ParentGeneration = 0;
  std::string Kind;
  std::string Coverage;
  std::string Checkpoint;
  std::string ParserHint;
  std::string ContentType;
  int64_t ByteLength = 0;
  int64_t PartSize = 0;
  std::string Checksum;   // empty until hashed
  base::Time CapturedAt;  // zero: now
  std::string Watermark;
  std::string SpoolPath;
  std::string RemoteArtifactID;                       // empty until the cloud accepted the upload
  std::vector<ArtifactUploadPart> AcknowledgedParts;  // by part number
  std::string State;                                  // empty: "planned"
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

// Inserts or replaces the row by id (every column, created_at included);
// a clash on (source type, source id, source session id, generation) with
// another row fails.
base::Status UpsertArtifactUpload(Store& store, const ArtifactUpload& upload);
// ErrNotFound (wrapped) when absent.
base::Result<ArtifactUpload> GetArtifactUpload(Store& store, const std::string& id);
// The highest generation of that source and session; ErrNotFound (wrapped)
// when none.
base::Result<ArtifactUpload> FindLatestArtifactUpload(Store& store, std::string_view source_type,
                                                      std::string_view source_id,
                                                      std::string_view source_session_id);
// Every row, most recently updated first, then by id.
base::Result<std::vector<ArtifactUpload>> ListArtifactUploads(Store& store);
// Deletes the row only while it has neither checksum nor remote id; a blank
// id, a missing row or a kept row all succeed.
base::Status DeleteArtifactUpload(Store& store, const std::string& id);
// Gives the row a new id while the cloud has not yet accepted it (no remote
// id); true when it was renamed.
base::Result<bool> RenameUnsentArtifactUpload(Store& store, const std::string& id,
                                              const std::string& new_id);
base::Result<ArtifactUploadStateSummary> ArtifactUploadStateCounts(Store& store);
// The machine id is used exactly as given.
base::Result<ArtifactUploadThreadCounts> ArtifactUploadThreadStateCounts(
    Store& store, std::string_view machine_id);
// The per-machine revocation gate; machine ids are trimmed and a blank one
// is never revoked (marking or clearing it does nothing).
base::Result<bool> ArtifactMachineRevoked(Store& store, std::string_view machine_id);
base::Status MarkArtifactMachineRevoked(Store& store, std::string_view machine_id);
base::Status ClearArtifactMachineRevoked(Store& store, std::string_view machine_id);

}  // namespace strovia::sqlite
