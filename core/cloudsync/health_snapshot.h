// The artifact-backup health summary that the daemon's heartbeat sends. It is
// declared beside the cloud-sync state because it describes the same backup;
// the heartbeat alone fills it, and this package gives it no behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::cloudsync {

struct HealthSnapshot {
  std::string CaptureState;     // "error", "idle" or "healthy"
  std::string UploadState;      // "pending", "healthy" or "idle"
  std::string BackupState;      // "empty", "durable" or "partial"
  std::string ProcessingState;  // "processing" or "idle"
  std::string SearchState;      // "searchable", "empty", "pending" or "partial"
  std::string RestoreState;     // as BackupState
  int64_t ArtifactCount = 0;
  int64_t ByteCount = 0;
  int64_t PendingCount = 0;
  int64_t UploadingCount = 0;
  int64_t VerifiedCount = 0;
  int64_t ProcessingCount = 0;
  int64_t SearchableCount = 0;
  int64_t QuarantinedCount = 0;
  int64_t MissingObjectCount = 0;
  int64_t MetadataMismatchCount = 0;
  int64_t MultipartParts = 0;
  int64_t QueueLagMillis = 0;
  int64_t RetryCount = 0;
  int64_t RecoveryCount = 0;
  int64_t CapacityBytes = 0;
  int64_t MaxArtifactBytes = 0;
  int MaxMultipartParts = 0;
  int UploadTimeoutSec = 0;
  int ProcessingLeaseSec = 0;
  std::string RetentionPolicy;
  std::string CostClass;
  base::Time LastSuccessAt;   // zero: never, and the key is left out
  std::string LastErrorCode;  // a safe code; empty: left out

  friend bool operator==(const HealthSnapshot&, const HealthSnapshot&) = default;
};

constexpr auto JsonFields(const HealthSnapshot*) {
  using H = HealthSnapshot;
  return std::tuple{
      json::Field{"captureState", &H::CaptureState},
      json::Field{"uploadState", &H::UploadState},
      json::Field{"backupState", &H::BackupState},
      json::Field{"processingState", &H::ProcessingState},
      json::Field{"searchState", &H::SearchState},
      json::Field{"restoreState", &H::RestoreState},
      json::Field{"artifactCount", &H::ArtifactCount},
      json::Field{"byteCount", &H::ByteCount},
      json::Field{"pendingCount", &H::PendingCount},
      json::Field{"uploadingCount", &H::UploadingCount},
      json::Field{"verifiedCount", &H::VerifiedCount},
      json::Field{"processingCount", &H::ProcessingCount},
      json::Field{"searchableCount", &H::SearchableCount},
      json::Field{"quarantinedCount", &H::QuarantinedCount},
      json::Field{"missingObjectCount", &H::MissingObjectCount},
      json::Field{"metadataMismatchCount", &H::MetadataMismatchCount},
      json::Field{"multipartParts", &H::MultipartParts},
      json::Field{"queueLagMillis", &H::QueueLagMillis},
      json::Field{"retryCount", &H::RetryCount},
      json::Field{"recoveryCount", &H::RecoveryCount},
      json::Field{"capacityBytes", &H::CapacityBytes},
      json::Field{"maxArtifactBytes", &H::MaxArtifactBytes},
      json::Field{"maxMultipartParts", &H::MaxMultipartParts},
      json::Field{"uploadTimeoutSeconds", &H::UploadTimeoutSec},
      json::Field{"processingLeaseSeconds", &H::ProcessingLeaseSec},
      json::Field{"retentionPolicy", &H::RetentionPolicy},
      json::Field{"costClass", &H::CostClass},
      json::Field{"lastSuccessAt", &H::LastSuccessAt, json::kOmitEmpty},
      json::Field{"lastErrorCode", &H::LastErrorCode, json::kOmitEmpty},
  };
}

}  // namespace strovia::cloudsync
