// The health summary: rebuilt from the ledger after every drain, and handed
// to the daemon as metadata and as one status line.
#include <fmt/format.h>

#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/uploader_internal.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

namespace {

// Turns ledger counts into the health summary and renders it as a string map and as one line of
// text. refreshHealth reads artifact counts by state, then thread counts for this machine, and
// takes State and LastError from the summary's latest values. It reads SkipReason but does not
// write it, so a caller with a gate to report sets State and SkipReason after the refresh. Both
// renderers show thread figures only while ThreadProgressKnown is set.
int64_t countOf(const std::map<std::string, int64_t>& counts, std::string_view state) {
  auto it = counts.find(std::string(state));
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

void refreshHealth(uploaderState& s, const base::Context&) {
  if (s.config.Store == nullptr) return;  // the drain reports the missing store itself
  Health& h = s.health;
  // Cleared first, so that when a read below fails the old thread figures are hidden and not shown
  // as current.
  h.ThreadProgressKnown = false;
  auto summary = sqlite::ArtifactUploadStateCounts(*s.config.Store);
  if (!summary) {
    h.State = kStateRetrying;
    h.LastError = "local_store_unavailable";
    return;
  }
  const auto& counts = summary->Counts;
  h.Planned = countOf(counts, kStatePlanned);
  h.Hashing = countOf(counts, kStateHashing);
  h.Uploading = countOf(counts, kStateUploading);
  h.Uploaded = countOf(counts, kStateUploaded);
  h.Verified = countOf(counts, kStateVerified);
  h.Processing = countOf(counts, kStateProcessing);
  h.Searchable = countOf(counts, kStateSearchable);
  h.Blocked = countOf(counts, kStateBlocked);
  h.Retrying = countOf(counts, kStateRetrying);

  auto threads = sqlite::ArtifactUploadThreadStateCounts(*s.config.Store, s.config.MachineID);
  // The artifact counts above are already new at this point; only the thread figures stay behind,
  // and the flag keeps them out of the output.
  if (!threads) {
    h.State = kStateRetrying;
    h.LastError = "local_store_unavailable";
    return;
  }
  h.ThreadTotal = threads->Total;
  h.ThreadBackedUp = threads->BackedUp;
  h.ThreadUploading = threads->Uploading;
  h.ThreadConfirming = threads->Confirming;
  // Synced and Syncing are derived: 7 backed up, 2 uploading and 1 confirming give 7 synced and 3
  // syncing.
  h.ThreadSynced = threads->BackedUp;
  h.ThreadSyncing = threads->Uploading + threads->Confirming;
  h.ThreadQueued = threads->Queued;
  h.ThreadAttention = threads->Attention;
  // Rows written by older versions or by hand are shown only as codes too.
  h.ThreadAttentionReason = safeCodeText(threads->AttentionReason, s.config.Token);
  h.ThreadProgressKnown = true;

  // An empty LatestError leaves LastError alone, so an error set during the drain, such as a
  // failed store write, survives the refresh.
  if (!summary->LatestError.empty())
    h.LastError = safeCodeText(summary->LatestError, s.config.Token);
  if (!summary->LatestState.empty()) {
    h.State = summary->LatestState;
  } else {
    // With no latest state to go by, SkipReason decides: empty gives idle, while consent_required
    // gives blocked.
    h.State = h.SkipReason.empty() ? "idle" : std::string(kStateBlocked);
  }
}

// Needed because a skip reason would otherwise carry over from drain to drain. LastError is
// cleared only when it is exactly one of the gate codes, so a store or upload error stays visible.
void clearRecoveredGateHealth(uploaderState& s) {
  s.health.SkipReason.clear();
  static constexpr std::string_view kGateCodes[] = {
      "sync_disabled",    "login_required",    "machine_revoked",
      "consent_required", "machine_forbidden", "source_artifacts_consent_required",
      "machine_id_shared"};
  for (std::string_view code : kGateCodes) {
    if (s.health.LastError == code) s.health.LastError.clear();
  }
}

schema::StringMap healthMetadata(const Health& h) {
  schema::StringMap m = {
      {"artifact_sync_state", h.State},
      {"artifact_sync_planned", std::to_string(h.Planned)},
      {"artifact_sync_hashing", std::to_string(h.Hashing)},
      {"artifact_sync_uploading", std::to_string(h.Uploading)},
      {"artifact_sync_uploaded", std::to_string(h.Uploaded)},
      {"artifact_sync_verified", std::to_string(h.Verified)},
      {"artifact_sync_processing", std::to_string(h.Processing)},
      {"artifact_sync_searchable", std::to_string(h.Searchable)},
      {"artifact_sync_blocked", std::to_string(h.Blocked)},
      {"artifact_sync_retrying", std::to_string(h.Retrying)},
      {"artifact_sync_last_error", h.LastError},
      {"artifact_sync_skip_reason", h.SkipReason},
  };
  // The artifact keys are present even when zero or empty, but the thread keys are left out while
  // unknown, so a reader can tell unknown from zero.
  if (h.ThreadProgressKnown) {
    m["artifact_sync_thread_total"] = std::to_string(h.ThreadTotal);
    m["artifact_sync_thread_backed_up"] = std::to_string(h.ThreadBackedUp);
    m["artifact_sync_thread_uploading"] = std::to_string(h.ThreadUploading);
    m["artifact_sync_thread_confirming"] = std::to_string(h.ThreadConfirming);
    m["artifact_sync_thread_synced"] = std::to_string(h.ThreadSynced);
    m["artifact_sync_thread_syncing"] = std::to_string(h.ThreadSyncing);
    m["artifact_sync_thread_queued"] = std::to_string(h.ThreadQueued);
    m["artifact_sync_thread_attention"] = std::to_string(h.ThreadAttention);
    m["artifact_sync_thread_attention_reason"] = h.ThreadAttentionReason;
  }
  return m;
}

// Labels here differ from the metadata keys: confirming prints the uploaded count, and verified
// adds up the three later states, so 4 verified, 2 processing and 10 searchable print verified=16.
// LastError is not part of the line.
std::string statusLine(const Health& h) {
  std::string line = fmt::format(
      "artifact backup: state={} planned={} hashing={} uploading={} confirming={} verified={} "
      "blocked={} "
      "retrying={}",
      h.State, h.Planned, h.Hashing, h.Uploading, h.Uploaded,
      h.Verified + h.Processing + h.Searchable, h.Blocked, h.Retrying);
  if (h.ThreadProgressKnown) {
    line += fmt::format(
        " threads={}/{} thread_uploading={} thread_confirming={} thread_queued={} "
        "thread_attention={}",
        h.ThreadBackedUp, h.ThreadTotal, h.ThreadUploading, h.ThreadConfirming, h.ThreadQueued,
        h.ThreadAttention);
  }
  if (!h.SkipReason.empty()) line += " skipped=" + h.SkipReason;
  return line;
}

}  // namespace strovia::artifactsync::internal
