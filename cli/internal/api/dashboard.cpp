/*
 * Collects the data behind the two read routes and writes it as JSON. Both handlers ask
 * requireStore first and stop if it yields nothing, then answer 500 with the message of a failed
 * result. Dashboard runs its queries one after another and leaves at the first failure, so a
 * partly filled response is not sent. The source list is built by the same function for both
 * routes, and the daemon's state and upload progress come from one health row and its text
 * metadata.
 */
#include "cli/internal/api/dashboard.h"

#include <cstdint>
#include <map>

#include "cli/internal/api/server.h"
#include "cli/internal/api/source_settings.h"
#include "cli/internal/apiserve/query.h"
#include "cli/internal/apiserve/reply.h"
#include "core/agents/agents.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/daemon_health.h"
#include "core/store/tables/risk_events.h"

namespace strovia::api {

using apiserve::formatAPITime;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;
using apiserve::writeJSON;

namespace {

// These limits cap the lists only. The totals are counted separately and can be larger than the
// lists are long.
constexpr int64_t kDashboardSessions = 8;
constexpr int64_t kDashboardRiskEvents = 5;

// An optional sign and base-10 digits, nothing else; anything else, and a
// negative number, reads as 0.
int64_t Counter(const schema::StringMap& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return 0;
  std::string_view v = it->second;
  size_t digits = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  // Catches both an empty value and a sign with no digit after it.
  if (digits == v.size()) return 0;
  // All characters are checked before any is added up, so a long number with a bad character at
  // its end reads as 0 and not as INT64_MAX.
  for (size_t i = digits; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
  }
  int64_t n = 0;
  for (size_t i = digits; i < v.size(); ++i) {
    const int d = v[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. With n = 922337203685477580
    // a next digit of 7 still fits and gives INT64_MAX; with 8 the bound drops to
    // 922337203685477579 and the result is capped.
    if (n > (INT64_MAX - d) / 10) return v[0] == '-' ? 0 : INT64_MAX;
    n = n * 10 + d;
  }
  return v[0] == '-' ? 0 : n;
}

// A missing key and an empty value look the same to the caller; use contains where the difference
// matters.
std::string Text(const schema::StringMap& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? "" : it->second;
}

base::Result<dashboardResponse> Dashboard(const Server& s, sqlite::Store& store) {
  dashboardResponse out;
  out.sources = TRY(sourceDTOs(s));
  std::vector<schema::Session> recent = TRY(store.ListRecentSessions(kDashboardSessions));
  std::vector<schema::Event> events =
      TRY(sqlite::ListRiskEvents(store, base::Time{}, kDashboardRiskEvents));
  out.totals.riskEvents = TRY(sqlite::CountRiskEvents(store));
  // IfFound turns a missing row into an empty optional, so a daemon that never reported gives
  // "never_run" and not a 500.
  std::optional<sqlite::DaemonHealth> health = TRY(sqlite::IfFound(sqlite::GetDaemonHealth(store)));
  out.totals.sessions = TRY(store.CountRows("sessions"));
  out.totals.redactions = TRY(store.CountRows("redaction_findings"));
  // Taken from the list built above, so this total always equals the number of sources sent.
  out.totals.sources = static_cast<int64_t>(out.sources.size());
  std::map<std::string, int64_t> risks = TRY(riskCountsForSessions(store, recent));
  out.sessions = TRY(sessionDTOs(store, recent, risks));
  out.riskEvents = TRY(redactedRiskEventDTOs(store, events));
  // The default row only fills the argument; with found false it is not read.
  out.daemon = dashboardDaemonDTO(health.has_value(), base::SystemClock().Now(),
                                  health.value_or(sqlite::DaemonHealth{}));
  return out;
}

}  // namespace

base::Result<std::vector<sourceDTO>> sourceDTOs(const Server& s) {
  // Checked again for callers that have not gone through requireStore, since the store is
  // dereferenced next.
  if (s.Store == nullptr) return base::Fail(base::NewError("store is required"));
  sourceSettingsDTO settings = TRY(sourceSettings(*s.Store, s.dataDir()));
  // Counted in a pass of its own, because the id of the first source depends on whether a later
  // one shares its type. Disabled sources count too.
  std::map<std::string, int> per_type;
  for (const sourceSettingDTO& item : settings.items) ++per_type[item.sourceType];
  std::vector<sourceDTO> out;
  out.reserve(settings.items.size());
  for (const sourceSettingDTO& item : settings.items) {
    sourceDTO d;
    if (per_type[item.sourceType] > 1) {
      d.id = item.id;
    } else {
      // A type without a known agent keeps its own name as the id.
      const agents::Agent* agent = agents::Find(item.sourceType);
      d.id = agent != nullptr ? std::string(agent->DashboardID) : item.sourceType;
    }
    d.name = item.name;
    // Being disabled wins over whatever status the settings report.
    if (!item.enabled) {
      d.status = "paused";
    } else if (item.status == "watching") {
      d.status = "watching";
    } else {
      d.status = "needs_setup";
    }
    d.path = item.path;
    d.sessions = item.sessions;
    d.files = item.files;
    out.push_back(std::move(d));
  }
  return out;
}

daemonDTO dashboardDaemonDTO(bool found, const base::Time& now, const sqlite::DaemonHealth& row) {
  daemonDTO d;
  if (!found) {
    d.state = "never_run";
    return d;
  }
  // The order matters. An unset heartbeat has no meaningful age, and an old row's "error" says
  // nothing about the present, so age is judged before status. Exactly 24 hours is not yet stale.
  if (row.HeartbeatAt.IsZero()) {
    d.state = "unknown";
  } else if (now.Sub(row.HeartbeatAt) > kDaemonStaleAfter) {
    d.state = "stale";
  } else if (row.Status == "error") {
    d.state = "error";
  } else {
    d.state = "healthy";
  }
  d.status = row.Status;
  d.heartbeatAt = formatAPITime(row.HeartbeatAt);
  d.lastReconcileAt = formatAPITime(row.LastReconcileAt);
  d.lastScanned = row.LastScanned;
  d.lastImported = row.LastImported;
  d.lastSkipped = row.LastSkipped;
  d.lastFailed = row.LastFailed;
  d.lastError = row.LastError;
  d.artifactSync = artifactSyncDTOFromMetadata(row.Metadata);
  return d;
}

std::optional<artifactSyncDTO> artifactSyncDTOFromMetadata(const schema::StringMap& m) {
  if (Text(m, "artifact_sync_state").empty()) return std::nullopt;
  artifactSyncDTO d;
  d.state = Text(m, "artifact_sync_state");
  d.planned = Counter(m, "artifact_sync_planned");
  d.hashing = Counter(m, "artifact_sync_hashing");
  d.uploading = Counter(m, "artifact_sync_uploading");
  d.uploaded = Counter(m, "artifact_sync_uploaded");
  d.verified = Counter(m, "artifact_sync_verified");
  d.processing = Counter(m, "artifact_sync_processing");
  d.searchable = Counter(m, "artifact_sync_searchable");
  d.blocked = Counter(m, "artifact_sync_blocked");
  d.retrying = Counter(m, "artifact_sync_retrying");
  d.threadAttentionReason = Text(m, "artifact_sync_thread_attention_reason");
  d.lastError = Text(m, "artifact_sync_last_error");
  d.skipReason = Text(m, "artifact_sync_skip_reason");
  // Tests for the key and not its value: an empty total still switches the thread fields on and
  // reads as 0.
  if (m.contains("artifact_sync_thread_total")) {
    // Older uploaders wrote "synced" and "syncing" for backed-up and uploading.
    const bool current = m.contains("artifact_sync_thread_backed_up");
    // One key picks the names for both values, so old and new names are never mixed within a
    // record.
    const int64_t backed_up =
        Counter(m, current ? "artifact_sync_thread_backed_up" : "artifact_sync_thread_synced");
    const int64_t uploading =
        Counter(m, current ? "artifact_sync_thread_uploading" : "artifact_sync_thread_syncing");
    const int64_t confirming = Counter(m, "artifact_sync_thread_confirming");
    d.threadTotal = Counter(m, "artifact_sync_thread_total");
    d.threadBackedUp = backed_up;
    d.threadUploading = uploading;
    d.threadConfirming = confirming;
    d.threadSynced = backed_up;
    // Neither value can be negative, so comparing before adding is enough to avoid overflow. For
    // example, 2 uploading and 3 confirming give 5.
    d.threadSyncing = uploading > INT64_MAX - confirming ? INT64_MAX : uploading + confirming;
    d.threadQueued = Counter(m, "artifact_sync_thread_queued");
    d.threadAttention = Counter(m, "artifact_sync_thread_attention");
  }
  return d;
}

void handleSources(const Server& s, Request&, ResponseWriter& w) {
  if (requireStore(s, w) == nullptr) return;
  auto sources = sourceDTOs(s);
  if (!sources) {
    writeError(w, 500, sources.error().message());
    return;
  }
  writeJSON(w, 200, sourcesResponse{std::move(*sources)});
}

void handleDashboard(const Server& s, Request&, ResponseWriter& w) {
  sqlite::Store* store = requireStore(s, w);
  if (store == nullptr) return;
  auto dashboard = Dashboard(s, *store);
  if (!dashboard) {
    writeError(w, 500, dashboard.error().message());
    return;
  }
  writeJSON(w, 200, *dashboard);
}

}  // namespace strovia::api
