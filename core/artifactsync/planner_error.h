// Failures of artifact planning as stable codes. The uploader records the
// code of a planning failure on its health and decides from the retryable
// flag and the code alone; the texts below are a contract.
//
//   if (auto* pe = base::As<internal::plannerError>(err); pe && !pe->retryable) skip();
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::artifactsync::internal {

// Sentinels, compared by identity through wrapping.
extern const base::Error errScopeBlocked;      // "scope_blocked"
extern const base::Error errDiskPressure;      // "disk_pressure"
extern const base::Error errSourceChanged;     // "source_changed"
extern const base::Error errSnapshotRequired;  // "snapshot_required"
extern const base::Error errPlanningBounded;   // "planning_bounded"

// The payload of a planning failure. The error's text is the code alone
// ("artifact planning failed" when the code is empty); the cause, when
// given, is reachable through base::Is and base::As.
struct plannerError {
  std::string code;
  bool retryable = false;
};

base::Error newPlannerError(std::string code, bool retryable,
                            std::optional<base::Error> cause = std::nullopt);

// The code of the first plannerError on the chain when it is not empty;
// otherwise "disk_pressure" for errDiskPressure; otherwise `fallback`.
std::string plannerErrorCode(const base::Error& err, std::string_view fallback);

// errDiskPressure, or a plannerError or ClientError whose code is
// "disk_pressure". Such a failure lets a drain go on uploading.
bool isDiskPressureError(const base::Error& err);

// The code of a refusal of the source-artifact gate of the cloud-sync state:
// "source_artifacts_consent_required" (reconfirmation needed),
// "sync_disabled", or "sync_state_unavailable" (an unreadable or invalid
// state file).
std::string sourceArtifactGateCode(const base::Error& err);

}  // namespace strovia::artifactsync::internal
