// The daemon's cloud heartbeat: at most every 30 s, while cloud sync is on,
// upload consent is recorded and a login is present, one POST to
// "/v1/agents/heartbeat" with the machine, capture and artifact-backup
// counts. Its outcome is one short status word ("ok", "not_configured",
// "blocked_sync_disabled", "http_status_401", ...) that the pass stores in
// the daemon-health row under "cloud_heartbeat"; a 2xx answer also lifts this
// machine's local machine-forbidden gate of artifact backup.
//
//   daemonHeartbeatReporter reporter({.Store = store, .MachineID = id, .MachineLabel = label,
//                                     .SourceCount = n});
//   reportDaemonHeartbeat(ctx, &reporter, data_dir, endpoint, token, summary, uploader.Health());
//   metadata["cloud_heartbeat"] = reporter.LastStatus();
//
// Nothing of a failed attempt but its status word is kept: no transport or
// store text, and the uploader's last error goes out only as a plain code
// (safeUploadErrorCode of safe_text.h), so a signed URL's query or a token can never
// reach the cloud, the health row or `daemon status` through it.
//
// Thread-safety: none; the daemon uses its reporter from its one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/artifactsync/uploader.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/time.h"
#include "core/capture/reconciler.h"
#include "core/cloudcall/cloudcall.h"
#include "core/cloudsync/health_snapshot.h"
#include "core/store/sqlite/store.h"

namespace strovia::daemon {

inline constexpr std::string_view kHeartbeatPath = "/v1/agents/heartbeat";
inline constexpr base::Duration kHeartbeatInterval = 30 * base::kSecond;
inline constexpr base::Duration kHeartbeatTimeout = 10 * base::kSecond;

// "sync_disabled" when the error's lower-cased text holds "disabled", else
// "consent_required" when it holds "consent", else "sync_unavailable"; ""
// for no error.
std::string safeHeartbeatCode(const base::Error* err);

// "" when the heartbeat may go out; else "blocked_<safeHeartbeatCode>" when
// cloud sync is not enabled (recording a disabled state when none exists),
// or "blocked_consent_required" when upload consent is not on record.
std::string heartbeatGateStatus(std::string_view data_dir);

// The artifact-backup summary of the body, from the pass's scanned and
// failed counts, the uploader's health and the time limit its direct
// uploads run with (reported in whole seconds, rounded up).
cloudsync::HealthSnapshot artifactHealthSnapshot(
    int64_t scanned, int64_t failed, const artifactsync::Health& health,
    base::Duration upload_timeout = artifactsync::kDirectUploadTimeout);

// The heartbeat's one request, a POST of `body` through the cloud call layer
// (cloudcall::Send): the control plane's endpoint rule, the token as given,
// the answer not read, and a 10 s limit unless the client sets its own. Ok
// for a 2xx answer; otherwise the error's text is the attempt's status word
// ("not_configured" for a blank endpoint, "endpoint_unavailable",
// "encode_failed", "request_invalid", "http_unavailable",
// "control_redirect", "http_status_<n>") and it unwraps to the cause
// (cloudcall::ErrInsecureEndpoint for a refused endpoint).
base::Status postHeartbeat(const base::Context& ctx, const cloudcall::Target& target,
                           std::function<base::Result<std::string>()> body);

class daemonHeartbeatReporter {
 public:
  struct Config {
    sqlite::Store* Store = nullptr;  // not owned; none: every attempt is "not_configured"
    std::string MachineID;
    std::string MachineLabel;
    int64_t SourceCount = 0;
    // Copied for each request and set to refuse redirects. Absent: a client
    // with a 10 s time-out. Either way bounded as every cloud call is
    // (cloudcall::Bounded).
    std::optional<http::Client> HTTPClient = {};
    // The time limit of the uploader's direct uploads, which the body
    // reports as "uploadTimeoutSeconds".
    base::Duration UploadTimeout = artifactsync::kDirectUploadTimeout;
    base::Duration Interval = kHeartbeatInterval;  // <= 0: 30 s
    const base::Clock* Clock = nullptr;            // not owned; none: the system clock
  };

  explicit daemonHeartbeatReporter(Config config) : config_(std::move(config)) {}

  // One attempt: "not_configured" without a store, endpoint or token;
  // "endpoint_unavailable" for an endpoint that is not https (or http to
  // this machine) or carries user information or a fragment; nothing at all
  // before the next allowed time; otherwise the next allowed time moves one
  // interval ahead and the request's outcome becomes the status.
  void Report(const base::Context& ctx, std::string_view endpoint, std::string_view token,
              const capture::ReconcileSummary& summary, const artifactsync::Health& health);

  // Sets the status without an attempt (a closed gate).
  void SetStatus(std::string status) { status_ = std::move(status); }
  // The machine the heartbeats speak for from the next attempt on: the
  // data directory took a new id while the daemon runs. The new machine's
  // first heartbeat may go out at once, as a new reporter's would; the
  // label stays. Nothing for the id in use.
  void SetMachineID(const std::string& id);
  const std::string& MachineID() const { return config_.MachineID; }
  const std::string& LastStatus() const { return status_; }
  base::Time NextAllowed() const { return next_allowed_; }

 private:
  std::string attempt(const base::Context& ctx, std::string_view endpoint, std::string_view token,
                      const capture::ReconcileSummary& summary, const artifactsync::Health& health);

  Config config_;
  std::string status_ = "not_configured";
  base::Time next_allowed_;  // zero: at once
};

// The gate (heartbeatGateStatus) and, when it is open, reporter->Report.
// Does nothing without a reporter.
void reportDaemonHeartbeat(const base::Context& ctx, daemonHeartbeatReporter* reporter,
                           std::string_view data_dir, std::string_view endpoint,
                           std::string_view token, const capture::ReconcileSummary& summary,
                           const artifactsync::Health& health);

}  // namespace strovia::daemon
