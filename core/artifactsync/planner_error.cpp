/*
 * Builds planning failures that carry a code and a retryable flag, and reads codes back out of
 * errors. newPlannerError lays the payload over an optional cause, so a sentinel given as the
 * cause can still be found beneath it. The other functions search an error for such payloads or
 * sentinels, and turn what they find into a code or a yes or no.
 */
#include "core/artifactsync/planner_error.h"

#include "core/artifactsync/client/client_error.h"
#include "core/cloudsync/state.h"

namespace strovia::artifactsync::internal {

const base::Error errScopeBlocked = base::NewSentinel("scope_blocked");
const base::Error errDiskPressure = base::NewSentinel("disk_pressure");
const base::Error errSourceChanged = base::NewSentinel("source_changed");
const base::Error errSnapshotRequired = base::NewSentinel("snapshot_required");
const base::Error errPlanningBounded = base::NewSentinel("planning_bounded");

base::Error newPlannerError(std::string code, bool retryable, std::optional<base::Error> cause) {
  // Copied before `code` is moved into the payload on the next line; the other order would leave
  // the text empty or unspecified.
  std::string text = code.empty() ? "artifact planning failed" : code;
  plannerError payload{std::move(code), retryable};
  if (cause) return base::WithPayload(std::move(text), std::move(payload), *cause);
  return base::WithPayload(std::move(text), std::move(payload));
}

std::string plannerErrorCode(const base::Error& err, std::string_view fallback) {
  // A payload's own code wins over a disk-pressure sentinel further down; one with an empty code
  // falls through to the sentinel and then the fallback.
  if (const auto* pe = base::As<plannerError>(err); pe != nullptr && !pe->code.empty()) {
    return pe->code;
  }
  if (base::Is(err, errDiskPressure)) return "disk_pressure";
  return std::string(fallback);
}

bool isDiskPressureError(const base::Error& err) {
  if (base::Is(err, errDiskPressure)) return true;
  if (const auto* ce = base::As<ClientError>(err); ce != nullptr && ce->Code == "disk_pressure") {
    return true;
  }
  const auto* pe = base::As<plannerError>(err);
  return pe != nullptr && pe->code == "disk_pressure";
}

std::string sourceArtifactGateCode(const base::Error& err) {
  if (base::Is(err, cloudsync::ErrSourceArtifactsReconfirm))
    return "source_artifacts_consent_required";
  if (base::Is(err, cloudsync::ErrCloudSyncDisabled)) return "sync_disabled";
  return "sync_state_unavailable";
}

}  // namespace strovia::artifactsync::internal
