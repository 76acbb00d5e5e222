/*
 * Turns the state of one daemon pass into a heartbeat request and its outcome into one status
 * word. reportDaemonHeartbeat checks the local gates and hands over to Report, which checks login
 * and endpoint, then the schedule. Only then does attempt read the store, fill the body and send
 * it through postHeartbeat. The reporter keeps the last status word and the next allowed time
 * between passes; the checks that come before the schedule can change the word without using up
 * the interval.
 */
#include "cli/internal/daemon/daemon_heartbeat.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/safe_text.h"
#include "cli/internal/clibase/upload_consent.h"
#include "cli/internal/credentials/cloud_sync_gate.h"
#include "core/base/json/record.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"
#include "core/cloudsync/state.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/tables/import_state.h"

namespace strovia::daemon {

namespace {

// The request body; the thread counts only while the uploader knows them.
struct heartbeatBody {
  std::string MachineID;
  std::string MachineLabel;
  std::string AgentVersion;
  int64_t SourceCount = 0;
  int64_t CaptureFileCount = 0;
  int64_t QuarantinedCount = 0;
  int64_t UploadQueued = 0;
  int64_t UploadUploaded = 0;
  int64_t UploadRejected = 0;
  cloudsync::HealthSnapshot ArtifactHealth;
  // The four thread counts are set together or not at all, so unknown progress is not mistaken for
  // zero threads.
  std::optional<int64_t> ThreadTotal;
  std::optional<int64_t> ThreadBackedUp;
  std::optional<int64_t> ThreadPending;
  std::optional<int64_t> ThreadAttention;
  base::Time LastUploadAt;  // zero: left out
  std::string LastError;    // empty: left out
};

// The unnamed pointer only selects this overload by type; no body is read through it. The strings
// are the names on the wire, so a member can be renamed without changing the request.
constexpr auto JsonFields(const heartbeatBody*) {
  using B = heartbeatBody;
  return std::tuple{
      json::Field{"machineId", &B::MachineID},
      json::Field{"machineLabel", &B::MachineLabel},
      json::Field{"agentVersion", &B::AgentVersion},
      json::Field{"sourceCount", &B::SourceCount},
      json::Field{"captureFileCount", &B::CaptureFileCount},
      json::Field{"quarantinedCount", &B::QuarantinedCount},
      json::Field{"uploadQueued", &B::UploadQueued},
      json::Field{"uploadUploaded", &B::UploadUploaded},
      json::Field{"uploadRejected", &B::UploadRejected},
      json::Field{"artifactHealth", &B::ArtifactHealth},
      json::Field{"threadTotal", &B::ThreadTotal, json::kOmitEmpty},
      json::Field{"threadBackedUp", &B::ThreadBackedUp, json::kOmitEmpty},
      json::Field{"threadPending", &B::ThreadPending, json::kOmitEmpty},
      json::Field{"threadAttention", &B::ThreadAttention, json::kOmitEmpty},
      json::Field{"lastUploadAt", &B::LastUploadAt, json::kOmitEmpty},
      json::Field{"lastError", &B::LastError, json::kOmitEmpty},
  };
}

// The attempt's status word for each failure of the call; the error still
// unwraps to its cause.
base::Error heartbeatFault(const cloudcall::Fault& fault) {
  // Stays in place for the two kinds that merely break below, and for a kind the switch does not
  // list.
  std::string_view word = "http_unavailable";
  switch (fault.Kind) {
    case cloudcall::Failure::kEndpointBlank:
      word = "not_configured";
      break;
    case cloudcall::Failure::kEndpointInsecure:
      word = "endpoint_unavailable";
      break;
    case cloudcall::Failure::kEncode:
      word = "encode_failed";
      break;
    // An endpoint that passed its rule but makes no request URL: the
    // request is what cannot be built.
    case cloudcall::Failure::kEndpointInvalid:
    case cloudcall::Failure::kRequestInvalid:
      word = "request_invalid";
      break;
    case cloudcall::Failure::kTransport:
    case cloudcall::Failure::kBodyRead:
      break;
  }
  // attempt returns the error's message as the status word, so the message must be the bare word,
  // with the cause's own text kept out of it.
  return base::WrapMessage(std::string(word), fault.Cause);
}

const cloudcall::Policy& heartbeatPolicy() {
  // Built on first use and shared from then on. Report tests the endpoint against this same policy
  // before postHeartbeat sends with it, so the two cannot disagree on the rule.
  static const cloudcall::Policy policy{
      .Endpoint = cloudcall::EndpointRule::kControlPlane,
      .TrimEndpoint = true,
      .Token = cloudcall::TokenRule::kWhenSet,
      // The answer is not read; only its status counts.
      .MaxReplyBytes = 0,
      .DefaultTimeout = kHeartbeatTimeout,
      .Status = [](const cloudcall::Call&, const http::Response& r) -> base::Status {
        if (r.status >= 200 && r.status <= 299) return base::Ok();
        // The client never follows a redirect: a 3xx comes back as the answer.
        if (r.status >= 300 && r.status <= 399)
          return base::Fail(base::NewError("control_redirect"));
        // Whatever is neither 2xx nor 3xx lands here with its number, so a 401 becomes
        // "http_status_401".
        return base::Fail(base::Errorf("http_status_{}", r.status));
      },
      .Error = heartbeatFault,
  };
  return policy;
}

}  // namespace

std::string safeHeartbeatCode(const base::Error* err) {
  if (err == nullptr) return "";
  // The text is only searched, never passed on, so a path or store message in it cannot reach the
  // status. The order below matters: a text with both words gives "sync_disabled".
  const std::string text = base::ToLower(err->message());
  if (text.find("disabled") != std::string::npos) return "sync_disabled";
  if (text.find("consent") != std::string::npos) return "consent_required";
  return "sync_unavailable";
}

std::string heartbeatGateStatus(std::string_view data_dir) {
  // Sync is checked before consent, so when both are missing the status names sync, for example
  // "blocked_sync_disabled".
  if (auto st = credentials::requireCloudSyncEnabled(data_dir); !st) {
    return "blocked_" + safeHeartbeatCode(&st.error());
  }
  if (auto st = clibase::requireUploadConsent(data_dir); !st) return "blocked_consent_required";
  return "";
}

cloudsync::HealthSnapshot artifactHealthSnapshot(int64_t scanned, int64_t failed,
                                                 const artifactsync::Health& h,
                                                 base::Duration upload_timeout) {
  // Uploaded still counts as pending here; an artifact is durable from Verified on. With
  // Uploading=1, Verified=2 and Searchable=1, pending is 1, durable 3 and all 4, which makes the
  // upload state "pending" and both the backup and search states "partial".
  const int64_t pending = h.Planned + h.Hashing + h.Uploading + h.Uploaded + h.Retrying + h.Blocked;
  const int64_t durable = h.Verified + h.Processing + h.Searchable;
  const int64_t all = pending + durable;

  cloudsync::HealthSnapshot s;
  // A failure outranks the scan count, so a pass with nothing scanned but one failure reports
  // "error", not "idle".
  s.CaptureState = failed >= 1 ? "error" : scanned < 1 ? "idle" : "healthy";
  s.UploadState = pending >= 1 ? "pending" : durable >= 1 ? "healthy" : "idle";
  s.BackupState = durable < 1 ? "empty" : pending < 1 ? "durable" : "partial";
  s.ProcessingState = h.Processing >= 1 ? "processing" : "idle";
  // The second condition keeps an empty ledger, where 0 equals 0, from being reported as
  // searchable; it falls through to "empty" instead.
  if (h.Searchable == all && all >= 1) {
    s.SearchState = "searchable";
  } else if (h.Searchable < 1) {
    s.SearchState = all < 1 ? "empty" : "pending";
  } else {
    s.SearchState = "partial";
  }
  s.RestoreState = s.BackupState;
  s.ArtifactCount = all;
  s.ByteCount = 0;
  s.PendingCount = pending;
  s.UploadingCount = h.Uploading + h.Uploaded;
  s.VerifiedCount = durable;
  s.ProcessingCount = h.Processing;
  s.SearchableCount = h.Searchable;
  // Blocked uploads, unlike the body's own QuarantinedCount, which attempt fills with the number
  // of import failures.
  s.QuarantinedCount = h.Blocked;
  s.RetryCount = h.Retrying;
  s.RecoveryCount = h.Retrying;
  // 2 GiB is 2147483648, one more than a 32-bit int can hold, so the shift has to be done in 64
  // bits.
  s.CapacityBytes = int64_t{2} << 30;
  s.MaxArtifactBytes = int64_t{512} << 20;
  s.MaxMultipartParts = 10000;
  // Adding one unit less than a second before dividing rounds up: 1.5 s gives 2 and 90 s stays 90.
  // Plain division would report a limit under a second as 0.
  s.UploadTimeoutSec = static_cast<int>((upload_timeout + base::kSecond - 1) / base::kSecond);
  s.ProcessingLeaseSec = 120;
  s.RetentionPolicy = std::string(cloudsync::kRetentionPolicy);
  s.CostClass = "private-object-storage";
  // With no success so far the field keeps its default instead of receiving a converted zero time.
  if (!h.LastSuccess.IsZero()) s.LastSuccessAt = h.LastSuccess.UTC();
  s.LastErrorCode = clibase::safeUploadErrorCode(h.LastError);
  return s;
}

base::Status postHeartbeat(const base::Context& ctx, const cloudcall::Target& target,
                           std::function<base::Result<std::string>()> body) {
  cloudcall::Call call{
      .Method = "POST", .Path = std::string(kHeartbeatPath), .Body = std::move(body)};
  TRY(cloudcall::Send(ctx, heartbeatPolicy(), target, call));
  return base::Ok();
}

void daemonHeartbeatReporter::Report(const base::Context& ctx, std::string_view endpoint,
                                     std::string_view token,
                                     const capture::ReconcileSummary& summary,
                                     const artifactsync::Health& health) {
  const std::string_view trimmed_endpoint = base::TrimSpace(endpoint);
  // This check and the next come before the schedule. A lost login shows in the status at once,
  // even during the wait, and a login that appears later need not wait an interval. The token is
  // trimmed only to test it for blankness and is sent as given.
  if (config_.Store == nullptr || trimmed_endpoint.empty() || base::TrimSpace(token).empty()) {
    status_ = "not_configured";
    return;
  }
  if (!cloudcall::EndpointAllowed(heartbeatPolicy(), trimmed_endpoint)) {
    status_ = "endpoint_unavailable";
    return;
  }
  const base::Time now = (config_.Clock != nullptr ? *config_.Clock : base::SystemClock()).Now();
  // An early call leaves the previous attempt's status standing. The comparison is strict, so
  // after an attempt at 12:00:00 with the 30 s default, a call at exactly 12:00:30 may send.
  if (!next_allowed_.IsZero() && now.Before(next_allowed_)) return;
  // Every outcome from here on, failure or success, waits one interval.
  next_allowed_ = now.Add(config_.Interval > 0 ? config_.Interval : kHeartbeatInterval);
  status_ = attempt(ctx, trimmed_endpoint, token, summary, health);
}

void daemonHeartbeatReporter::SetMachineID(const std::string& id) {
  // Without this return, a caller that passes the id on every pass would clear the wait each time
  // and defeat the interval.
  if (id == config_.MachineID) return;
  config_.MachineID = id;
  next_allowed_ = base::Time();
}

std::string daemonHeartbeatReporter::attempt(const base::Context& ctx, std::string_view endpoint,
                                             std::string_view token,
                                             const capture::ReconcileSummary& summary,
                                             const artifactsync::Health& h) {
  // Both lists are read before anything is sent, so a store failure costs no request. It still
  // uses up the interval, since Report has already moved the next allowed time.
  auto states = sqlite::ListImportStates(*config_.Store);
  if (!states) return "store_unavailable";
  auto failures = sqlite::ListImportFailures(*config_.Store);
  if (!failures) return "store_unavailable";

  heartbeatBody body;
  body.MachineID = config_.MachineID;
  body.MachineLabel = config_.MachineLabel;
  body.AgentVersion = std::string(clibase::kVersion);
  body.SourceCount = config_.SourceCount;
  body.CaptureFileCount = static_cast<int64_t>(states->size());
  body.QuarantinedCount = static_cast<int64_t>(failures->size());
  // Blocked is left out here and goes into UploadRejected, while the artifact health counts it as
  // pending. With Planned=2 and Blocked=1 the body says 2 queued and 1 rejected, but a
  // PendingCount of 3.
  body.UploadQueued = h.Planned + h.Hashing + h.Uploading + h.Uploaded + h.Retrying;
  body.UploadUploaded = h.Verified + h.Processing + h.Searchable;
  body.UploadRejected = h.Blocked;
  body.ArtifactHealth =
      artifactHealthSnapshot(summary.Scanned, summary.Failed, h, config_.UploadTimeout);
  if (h.ThreadProgressKnown) {
    body.ThreadTotal = h.ThreadTotal;
    body.ThreadBackedUp = h.ThreadBackedUp;
    // The floor keeps counts that do not add up from going out negative: a total of 5 with 4
    // backed up and 2 needing attention would give -1 and is sent as 0.
    body.ThreadPending = std::max<int64_t>(h.ThreadTotal - h.ThreadBackedUp - h.ThreadAttention, 0);
    body.ThreadAttention = h.ThreadAttention;
  }
  if (!h.LastSuccess.IsZero()) body.LastUploadAt = h.LastSuccess.UTC();
  // The uploader's error is a code by contract; anything else is not sent.
  body.LastError = clibase::safeUploadErrorCode(h.LastError, token);
  // Replaces the code artifactHealthSnapshot set without knowing the token, so both error fields
  // of the body pass the same check.
  body.ArtifactHealth.LastErrorCode = clibase::safeUploadErrorCode(h.LastError, token);
  // Points into config_, which outlives the call. Null leaves the choice of client to the call
  // layer.
  const http::Client* client = config_.HTTPClient ? &*config_.HTTPClient : nullptr;
  if (base::Status sent = postHeartbeat(ctx, {.Endpoint = endpoint, .Token = token, .HTTP = client},
                                        cloudcall::JSON(body));
      !sent) {
    return sent.error().message();
  }
  // Reached only after a 2xx answer, so a failed heartbeat leaves the gate as it was. If the
  // clearing fails, the status says so although the cloud got the heartbeat, and the next attempt
  // after the interval tries again.
  if (!sqlite::ClearArtifactMachineRevoked(*config_.Store, config_.MachineID))
    return "local_gate_clear_failed";
  return "ok";
}

void reportDaemonHeartbeat(const base::Context& ctx, daemonHeartbeatReporter* reporter,
                           std::string_view data_dir, std::string_view endpoint,
                           std::string_view token, const capture::ReconcileSummary& summary,
                           const artifactsync::Health& health) {
  if (reporter == nullptr) return;
  // A closed gate leaves the schedule alone, so a heartbeat may go out on
  // the very pass that opens it.
  if (std::string blocked = heartbeatGateStatus(data_dir); !blocked.empty()) {
    reporter->SetStatus(std::move(blocked));
    return;
  }
  reporter->Report(ctx, endpoint, token, summary, health);
}

}  // namespace strovia::daemon
