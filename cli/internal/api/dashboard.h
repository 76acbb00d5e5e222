// GET /api/dashboard and GET /api/sources: the desktop application's home
// screen (the daemon's health, totals, the capture sources, the most recent
// sessions and risky events) and the list of capture sources. Read-only;
// each step is its own query, so totals and lists need not agree exactly
// while the daemon writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli/internal/api/redactions.h"
#include "cli/internal/api/session_records.h"
#include "cli/internal/apiserve/http.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/archive_state.h"

namespace strovia::api {

struct Server;

// A heartbeat older than this makes the daemon "stale".
inline constexpr base::Duration kDaemonStaleAfter = 24 * base::kHour;

// The artifact uploader's progress, from the daemon-health metadata.
struct artifactSyncDTO {
  std::string state;
  int64_t planned = 0;
  int64_t hashing = 0;
  int64_t uploading = 0;
  int64_t uploaded = 0;
  int64_t verified = 0;
  int64_t processing = 0;
  int64_t searchable = 0;
  int64_t blocked = 0;
  int64_t retrying = 0;
  // Present (zeros included) only when the uploader knows the thread progress.
  std::optional<int64_t> threadTotal;
  std::optional<int64_t> threadBackedUp;
  std::optional<int64_t> threadUploading;
  std::optional<int64_t> threadConfirming;
  std::optional<int64_t> threadSynced;   // = threadBackedUp
  std::optional<int64_t> threadSyncing;  // = threadUploading + threadConfirming
  std::optional<int64_t> threadQueued;
  std::optional<int64_t> threadAttention;
  std::string threadAttentionReason;
  std::string lastError;
  std::string skipReason;
};
constexpr auto JsonFields(const artifactSyncDTO*) {
  using D = artifactSyncDTO;
  return std::tuple{
      json::Field{"state", &D::state},
      json::Field{"planned", &D::planned},
      json::Field{"hashing", &D::hashing},
      json::Field{"uploading", &D::uploading},
      json::Field{"uploaded", &D::uploaded},
      json::Field{"verified", &D::verified},
      json::Field{"processing", &D::processing},
      json::Field{"searchable", &D::searchable},
      json::Field{"blocked", &D::blocked},
      json::Field{"retrying", &D::retrying},
      json::Field{"threadTotal", &D::threadTotal, json::kOmitEmpty},
      json::Field{"threadBackedUp", &D::threadBackedUp, json::kOmitEmpty},
      json::Field{"threadUploading", &D::threadUploading, json::kOmitEmpty},
      json::Field{"threadConfirming", &D::threadConfirming, json::kOmitEmpty},
      json::Field{"threadSynced", &D::threadSynced, json::kOmitEmpty},
      json::Field{"threadSyncing", &D::threadSyncing, json::kOmitEmpty},
      json::Field{"threadQueued", &D::threadQueued, json::kOmitEmpty},
      json::Field{"threadAttention", &D::threadAttention, json::kOmitEmpty},
      json::Field{"threadAttentionReason", &D::threadAttentionReason, json::kOmitEmpty},
      json::Field{"lastError", &D::lastError, json::kOmitEmpty},
      json::Field{"skipReason", &D::skipReason, json::kOmitEmpty},
  };
}

struct daemonDTO {
  std::string state;  // "never_run", "unknown", "stale", "error" or "healthy"
  std::string status;
  std::string heartbeatAt;      // formatAPITime; always present
  std::string lastReconcileAt;  // formatAPITime; always present
  int64_t lastScanned = 0;
  int64_t lastImported = 0;
  int64_t lastSkipped = 0;
  int64_t lastFailed = 0;
  std::string lastError;
  std::optional<artifactSyncDTO> artifactSync;
};
constexpr auto JsonFields(const daemonDTO*) {
  using D = daemonDTO;
  return std::tuple{
      json::Field{"state", &D::state},
      json::Field{"status", &D::status},
      json::Field{"heartbeatAt", &D::heartbeatAt},
      json::Field{"lastReconcileAt", &D::lastReconcileAt},
      json::Field{"lastScanned", &D::lastScanned},
      json::Field{"lastImported", &D::lastImported},
      json::Field{"lastSkipped", &D::lastSkipped},
      json::Field{"lastFailed", &D::lastFailed},
      json::Field{"lastError", &D::lastError, json::kOmitEmpty},
      json::Field{"artifactSync", &D::artifactSync, json::kOmitEmpty},
  };
}

struct totalsDTO {
  int64_t sessions = 0;
  int64_t sources = 0;
  int64_t redactions = 0;
  int64_t riskEvents = 0;
};
constexpr auto JsonFields(const totalsDTO*) {
  return std::tuple{json::Field{"sessions", &totalsDTO::sessions},
                    json::Field{"sources", &totalsDTO::sources},
                    json::Field{"redactions", &totalsDTO::redactions},
                    json::Field{"riskEvents", &totalsDTO::riskEvents}};
}

// One capture source.
struct sourceDTO {
  // The type ("claude" for "claude_code"), or the source setting id when
  // several sources share the type.
  std::string id;
  std::string name;
  std::string status;  // "paused", "watching" or "needs_setup"
  std::string path;
  int64_t sessions = 0;
  int64_t files = 0;
};
constexpr auto JsonFields(const sourceDTO*) {
  return std::tuple{json::Field{"id", &sourceDTO::id},
                    json::Field{"name", &sourceDTO::name},
                    json::Field{"status", &sourceDTO::status},
                    json::Field{"path", &sourceDTO::path},
                    json::Field{"sessions", &sourceDTO::sessions},
                    json::Field{"files", &sourceDTO::files}};
}

struct sourcesResponse {
  std::vector<sourceDTO> sources;
};
constexpr auto JsonFields(const sourcesResponse*) {
  return std::tuple{json::Field{"sources", &sourcesResponse::sources}};
}

struct dashboardResponse {
  daemonDTO daemon;
  totalsDTO totals;
  std::vector<sourceDTO> sources;
  std::vector<sessionDTO> sessions;
  std::vector<redactionDTO> redactions;  // always empty
  std::vector<riskEventDTO> riskEvents;
};
constexpr auto JsonFields(const dashboardResponse*) {
  using D = dashboardResponse;
  return std::tuple{
      json::Field{"daemon", &D::daemon},         json::Field{"totals", &D::totals},
      json::Field{"sources", &D::sources},       json::Field{"sessions", &D::sessions},
      json::Field{"redactions", &D::redactions}, json::Field{"riskEvents", &D::riskEvents}};
}

// The source records of both routes, from the source settings.
base::Result<std::vector<sourceDTO>> sourceDTOs(const Server& s);

// The daemon record of a daemon-health row (found false: "never_run").
daemonDTO dashboardDaemonDTO(bool found, const base::Time& now, const sqlite::DaemonHealth& row);

// Nothing unless "artifact_sync_state" is present and not empty.
std::optional<artifactSyncDTO> artifactSyncDTOFromMetadata(const schema::StringMap& metadata);

// GET /api/dashboard: 200 dashboardResponse; 500 with the first failure.
void handleDashboard(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
// GET /api/sources: 200 sourcesResponse; 500 with the failure.
void handleSources(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

}  // namespace strovia::api
