// GET /api/backup-restore: the backup and restore screen in one record. The
// cloud session's state, whether cloud sync is on, how far this machine's
// sessions have been acknowledged by the cloud backup (per machine, source,
// project and chat, from the archive's artifact upload rows) and, while the
// session is active, a preview of what restoring the whole cloud archive
// would bring back. The preview asks the cloud for a restore manifest, shows
// it again while it is valid for the same request (restoreManifestCache),
// and keeps the manifest's machine names in the archive.
//
// Times in these records are RFC 3339 in UTC with up to nine fraction
// digits, trailing zeros dropped ("2025-03-01T09:30:00.25Z").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli/internal/apiserve/http.h"
#include "core/artifactsync/client/restore_records.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/schema/schema.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::api {

struct Server;

// The label of this machine when its identity has none.
inline constexpr const char* kThisMachineLabel = "This Mac";

// The backup standing of one machine, source, project or chat.
struct acknowledgedBackupDTO {
  std::string ID;
  std::string Label;
  std::string Kind;         // "machine", "source", "project" or "chat"
  std::string BackupState;  // "rejected", "pending", "not_acknowledged" or "verified"
  std::string SearchState;  // not assigned yet
  int64_t ArtifactCount = 0;
  std::string AcknowledgedAt;  // latest acknowledged row
  int64_t PendingUploads = 0;
  int64_t RejectedUploads = 0;  // blocked or retrying
};
constexpr auto JsonFields(const acknowledgedBackupDTO*) {
  using D = acknowledgedBackupDTO;
  return std::tuple{
      json::Field{"id", &D::ID},
      json::Field{"label", &D::Label},
      json::Field{"kind", &D::Kind, json::kOmitEmpty},
      json::Field{"backupState", &D::BackupState, json::kOmitEmpty},
      json::Field{"searchState", &D::SearchState, json::kOmitEmpty},
      json::Field{"artifactCount", &D::ArtifactCount, json::kOmitEmpty},
      json::Field{"acknowledgedAt", &D::AcknowledgedAt, json::kOmitEmpty},
      json::Field{"pendingUploads", &D::PendingUploads},
      json::Field{"rejectedUploads", &D::RejectedUploads},
  };
}

struct backupFailureDTO {
  std::string Stage;  // "cloud_access" or "restore"
  std::string Message;
};
constexpr auto JsonFields(const backupFailureDTO*) {
  return std::tuple{json::Field{"stage", &backupFailureDTO::Stage},
                    json::Field{"message", &backupFailureDTO::Message}};
}

struct restoreSourceMachineDTO {
  std::string ID;
  std::string Label;  // the manifest's label, else the id
  int64_t SessionCount = 0;
  std::string NewestSessionAt;  // greatest lastActivityAt text
};
constexpr auto JsonFields(const restoreSourceMachineDTO*) {
  using D = restoreSourceMachineDTO;
  return std::tuple{json::Field{"id", &D::ID}, json::Field{"label", &D::Label},
                    json::Field{"sessionCount", &D::SessionCount},
                    json::Field{"newestSessionAt", &D::NewestSessionAt, json::kOmitEmpty}};
}

struct restorePreviewEntryDTO {
  std::string ID;  // "artifact:<id>", "session:<id>" or "entry:<position>"
  std::string Label;
  std::string Kind;  // "artifact", "session" or ""
  std::string Classification;
  std::string MachineID;
  std::string SessionID;
  std::string ArtifactID;
  std::string SourceType;
  std::string CapturedAt;
  std::string LastActivityAt;
  std::string Reason;
  bool Selectable = false;  // false exactly for "unavailable"
};
constexpr auto JsonFields(const restorePreviewEntryDTO*) {
  using D = restorePreviewEntryDTO;
  return std::tuple{
      json::Field{"id", &D::ID},
      json::Field{"label", &D::Label},
      json::Field{"kind", &D::Kind},
      json::Field{"classification", &D::Classification},
      json::Field{"machineId", &D::MachineID, json::kOmitEmpty},
      json::Field{"sessionId", &D::SessionID, json::kOmitEmpty},
      json::Field{"artifactId", &D::ArtifactID, json::kOmitEmpty},
      json::Field{"sourceType", &D::SourceType, json::kOmitEmpty},
      json::Field{"capturedAt", &D::CapturedAt, json::kOmitEmpty},
      json::Field{"lastActivityAt", &D::LastActivityAt, json::kOmitEmpty},
      json::Field{"reason", &D::Reason, json::kOmitEmpty},
      json::Field{"selectable", &D::Selectable},
  };
}

// What a whole restore would bring back.
struct restorePreviewDTO {
  std::vector<restoreSourceMachineDTO> SourceMachines;  // by id; null when none
  int64_t SessionCount = 0;
  int64_t MessageCount = 0;
  int64_t ChunkCount = 0;             // the manifest carries none
  int64_t RedactionFindingCount = 0;  // the manifest carries none
  int64_t SourceBackedCount = 0;
  int64_t NormalizedOnlyCount = 0;
  int64_t BackfillAvailableCount = 0;
  int64_t UnavailableCount = 0;
  bool Partial = false;
  std::vector<restorePreviewEntryDTO> Entries;  // manifest order
};
constexpr auto JsonFields(const restorePreviewDTO*) {
  using D = restorePreviewDTO;
  return std::tuple{
      json::Field{"sourceMachines", &D::SourceMachines, json::kNullWhenEmpty},
      json::Field{"sessionCount", &D::SessionCount},
      json::Field{"messageCount", &D::MessageCount},
      json::Field{"chunkCount", &D::ChunkCount},
      json::Field{"redactionFindingCount", &D::RedactionFindingCount},
      json::Field{"sourceBackedCount", &D::SourceBackedCount},
      json::Field{"normalizedOnlyCount", &D::NormalizedOnlyCount},
      json::Field{"backfillAvailableCount", &D::BackfillAvailableCount},
      json::Field{"unavailableCount", &D::UnavailableCount},
      json::Field{"partial", &D::Partial},
      json::Field{"entries", &D::Entries, json::kOmitEmpty},
  };
}

struct backupRestoreStateDTO {
  std::string CloudSession;  // normalizeCloudSessionState
  bool SyncEnabled = false;
  bool CloudAvailable = false;                  // the resolved state is exactly "active"
  std::vector<acknowledgedBackupDTO> Machines;  // at most this machine
  std::vector<acknowledgedBackupDTO> Sources;
  std::vector<acknowledgedBackupDTO> Projects;
  std::vector<acknowledgedBackupDTO> Chats;
  std::optional<restorePreviewDTO> RestorePreview;
  std::optional<backupFailureDTO> Failure;
};
constexpr auto JsonFields(const backupRestoreStateDTO*) {
  using D = backupRestoreStateDTO;
  return std::tuple{
      json::Field{"cloudSession", &D::CloudSession},
      json::Field{"syncEnabled", &D::SyncEnabled},
      json::Field{"cloudAvailable", &D::CloudAvailable},
      json::Field{"machines", &D::Machines},
      json::Field{"sources", &D::Sources},
      json::Field{"projects", &D::Projects},
      json::Field{"chats", &D::Chats},
      json::Field{"restorePreview", &D::RestorePreview, json::kOmitEmpty},
      json::Field{"failure", &D::Failure, json::kOmitEmpty},
  };
}

struct backupRestoreSnapshotDTO {
  backupRestoreStateDTO State;
  int64_t LocalSessionCount = 0;  // rows of the sessions table
};
constexpr auto JsonFields(const backupRestoreSnapshotDTO*) {
  return std::tuple{json::Field{"state", &backupRestoreSnapshotDTO::State},
                    json::Field{"localSessionCount", &backupRestoreSnapshotDTO::LocalSessionCount}};
}

// The four lists of acknowledgement counting.
struct acknowledgedLists {
  std::vector<acknowledgedBackupDTO> Machines;
  std::vector<acknowledgedBackupDTO> Sources;
  std::vector<acknowledgedBackupDTO> Projects;
  std::vector<acknowledgedBackupDTO> Chats;
};

// Counts the upload rows (newest update first) against the sessions: one
// row per artifact lineage (source type, source id, source session id,
// session id: the highest generation, then the latest update, then the row
// met first), rows of unknown sessions or of another file of the session
// skipped. Each kept row counts for this machine (none for a blank id), its
// source type, its chat and its project. Chat labels are the title redacted,
// else the source session id; project labels the path's last element.
acknowledgedLists artifactFreshness(const std::vector<sqlite::ArtifactUpload>& rows,
                                    const std::vector<schema::Session>& sessions,
                                    std::string_view machine_id, std::string_view machine_label);

// The entries in ascending byte order of their labels.
std::vector<acknowledgedBackupDTO> sortedAcknowledged(
    const std::map<std::string, acknowledgedBackupDTO>& entries);

restorePreviewDTO restorePreviewFromManifest(const artifactsync::restore::Manifest& manifest);

// The whole record. Fails with "store is required", the session count's
// failure, or the failure to store the manifest's machine labels; every
// other failure is shown in the record or read as empty.
base::Result<backupRestoreSnapshotDTO> backupRestoreSnapshot(const Server& s,
                                                             const base::Context& ctx);

// GET /api/backup-restore: 200 backupRestoreSnapshotDTO; 500 with the failure.
void handleBackupRestore(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

}  // namespace strovia::api
