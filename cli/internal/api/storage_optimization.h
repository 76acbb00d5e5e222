// The storage-optimization routes: the policy and an exact preview of what
// may leave the disk, turning the policy on only against the review id of
// the preview the user saw, one offload pass now, and bringing one offloaded
// Codex session back into Codex's own folder.
//
//   GET  /api/storage-optimization[?keepDays=N]          snapshot
//   POST /api/storage-optimization/configure {"enabled","keepDays","confirmOffload","reviewId"}
//   POST /api/storage-optimization/apply                 (no body)
//   POST /api/storage-optimization/sessions/{id}/restore {"confirmRestore"}
//
// Each request builds its own engine over the archive, the data directory
// and the capture sources; nothing is kept between requests. A preview first
// lets the engine settle offloads and restores left unfinished, so a GET may
// repair offload records. Answers other than 200 are {"error": text} with
// fixed texts, except a failed cloud manifest request, whose text is shown.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/internal/apiserve/http.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/capture/source_config.h"
#include "core/storageopt/engine.h"
#include "core/storageopt/planner.h"
#include "core/storageopt/policy.h"

namespace strovia::api {

struct Server;

struct storageOptimizationConfigureRequest {
  bool enabled = false;
  int64_t keepDays = 0;  // 0: 30
  bool confirmOffload = false;
  std::string reviewId;
};
constexpr auto JsonFields(const storageOptimizationConfigureRequest*) {
  using R = storageOptimizationConfigureRequest;
  return std::tuple{json::Field{"enabled", &R::enabled}, json::Field{"keepDays", &R::keepDays},
                    json::Field{"confirmOffload", &R::confirmOffload},
                    json::Field{"reviewId", &R::reviewId}};
}

struct optimizedSessionRestoreRequest {
  bool confirmRestore = false;
};
constexpr auto JsonFields(const optimizedSessionRestoreRequest*) {
  return std::tuple{json::Field{"confirmRestore", &optimizedSessionRestoreRequest::confirmRestore}};
}

struct storageOptimizationSnapshotDTO {
  storageopt::Policy policy;    // as saved (the default when there is no file)
  storageopt::Preview preview;  // for the window in force for this answer
  std::string reviewId;         // storageOptimizationReviewID of preview
  std::string cloudSession;     // normalizeCloudSessionState
  bool cloudReady = false;
};
constexpr auto JsonFields(const storageOptimizationSnapshotDTO*) {
  using D = storageOptimizationSnapshotDTO;
  return std::tuple{json::Field{"policy", &D::policy}, json::Field{"preview", &D::preview},
                    json::Field{"reviewId", &D::reviewId},
                    json::Field{"cloudSession", &D::cloudSession},
                    json::Field{"cloudReady", &D::cloudReady}};
}

struct storageOptimizationApplyResponse {
  storageopt::ApplyResult result;
  storageOptimizationSnapshotDTO snapshot;  // taken after the pass
};
constexpr auto JsonFields(const storageOptimizationApplyResponse*) {
  using D = storageOptimizationApplyResponse;
  return std::tuple{json::Field{"result", &D::result}, json::Field{"snapshot", &D::snapshot}};
}

struct optimizedSessionRestoreResponse {
  std::string sessionId;
  std::string state;  // the offload record's, "available_local"
  int64_t restoredBytes = 0;
  bool keptLocal = false;
  bool cleanupPending = false;  // omitted when false
};
constexpr auto JsonFields(const optimizedSessionRestoreResponse*) {
  using D = optimizedSessionRestoreResponse;
  return std::tuple{json::Field{"sessionId", &D::sessionId}, json::Field{"state", &D::state},
                    json::Field{"restoredBytes", &D::restoredBytes},
                    json::Field{"keptLocal", &D::keptLocal},
                    json::Field{"cleanupPending", &D::cleanupPending, json::kOmitEmpty}};
}

// The query's first keepDays trimmed: 0 when absent or empty, else a base-10
// integer (optional sign) of 1 to 36500; otherwise "invalid keep days".
base::Result<int64_t> storageOptimizationKeepDaysFromRequest(const apiserve::Request& r);

// "storage-review-" and 32 lower-case hex digits: the first 16 bytes of the
// SHA-256 of the compact JSON {"keepDays":N,"entries":[...]} over the
// preview's eligible entries in order, each {"sessionId","bytes",
// "sourceChecksum","artifactIds"}; entries (and artifactIds) null when none.
// It changes when the window, the eligible set or order, or any of their
// sizes, checksums or backing artifacts change, and only then.
std::string storageOptimizationReviewID(const storageopt::Preview& preview);

// The enabled entries of sources.json, else the default sources of the home
// directory. An unreadable or unparsable file, or an unknown source type,
// fails.
base::Result<std::vector<capture::SourceConfig>> storageOptimizationSources(const Server& s);
base::Result<storageopt::Engine> storageOptimizationEngine(const Server& s);

// Whether the cloud backup can take offloads now (cloud sync enabled with
// "source_artifacts", and the cloud session exactly "active"), and the
// reported cloud session state.
std::pair<bool, std::string> storageOptimizationCloudReady(const Server& s,
                                                           const base::Context& ctx);

// The snapshot; `keep_days` other than 0 replaces the window of the preview
// only. Fails with "store is required", the policy's, the sources' and the
// preview's failures.
base::Result<storageOptimizationSnapshotDTO> storageOptimizationSnapshot(const Server& s,
                                                                         const base::Context& ctx,
                                                                         int64_t keep_days);

// The code recorded on the offload record for a failed native restore:
// "restore_conflict", "checksum_mismatch", "restore_unavailable" for the
// restore sentinels anywhere on the chain, else "restore_failed".
std::string optimizedRestoreErrorCode(const base::Error& err);

// The answer to a failed restore (409, 502 or 500 with a fixed text).
void writeOptimizedRestoreError(apiserve::ResponseWriter& w, const base::Error& err);

void handleStorageOptimization(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
void handleConfigureStorageOptimization(const Server& s, apiserve::Request& r,
                                        apiserve::ResponseWriter& w);
void handleApplyStorageOptimization(const Server& s, apiserve::Request& r,
                                    apiserve::ResponseWriter& w);
void handleRestoreOptimizedSession(const Server& s, apiserve::Request& r,
                                   apiserve::ResponseWriter& w);

}  // namespace strovia::api
