/*
 * Carries out one daemon round against the cloud and packs its steps as callbacks over a single
 * shared state object. The drain comes first: it settles the machine id, resolves the login and
 * stores the token, and the credentials it returns are what the caller passes on to storage
 * optimization and the heartbeat. Empty credentials are the signal that there is no usable login,
 * so a failed or revoked login needs no separate flag. The health, status and failure callbacks
 * then read what that drain left in the uploader. The shared state has no lock of its own.
 */
#include "cli/internal/daemon/daemon_cloud.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "cli/internal/clibase/safe_text.h"
#include "cli/internal/credentials/credentials.h"
#include "cli/internal/credentials/resolve.h"
#include "cli/internal/daemon/daemon_heartbeat.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/cloudsync/state.h"
#include "core/machine/watch.h"

namespace strovia::daemon {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// one test.
std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// The uploader's metadata keys that carry texts rather than counts.
constexpr std::string_view kUploadTextKeys[] = {
    "artifact_sync_last_error",
    "artifact_sync_skip_reason",
    "artifact_sync_thread_attention_reason",
};

base::Duration durationFromEnv(std::string_view name, base::Duration fallback) {
  const std::string text = env(name);
  if (base::TrimSpace(text).empty()) return fallback;
  // Parsing and the sign check both have to pass: "90s" is used, while "0s", "-5s" and "soon" all
  // end in the fallback.
  auto d = base::ParseDuration(base::TrimSpace(text));
  return d && *d > 0 ? *d : fallback;
}

}  // namespace

DaemonCloudSettings daemonCloudSettingsFromEnv() {
  DaemonCloudSettings s;
  // Each field is passed as its own fallback, so the defaults live only in the struct's
  // initialisers.
  s.UploadInterval = durationFromEnv(kUploadIntervalEnv, s.UploadInterval);
  s.UploadTimeout = durationFromEnv(kUploadTimeoutEnv, s.UploadTimeout);
  s.StallTimeout = durationFromEnv(kCloudStallTimeoutEnv, s.StallTimeout);
  return s;
}

std::vector<std::string> describeDrainFailures(
    const std::vector<artifactsync::DrainFailure>& failures, size_t max_lines) {
  std::vector<std::string> lines;
  for (const artifactsync::DrainFailure& f : failures) {
    // The limit is tested before a line is added, so the summary appears only when something is
    // left out. With a limit of 5, five failures give five lines, and seven give five lines and
    // then "2 more".
    if (lines.size() == max_lines) {
      lines.push_back(fmt::format("{} more", failures.size() - max_lines));
      break;
    }
    lines.push_back(fmt::format("{} {}: {}", f.SourceType, f.SourcePath, f.Code));
  }
  return lines;
}

PassCredentials drainDirectArtifacts(const base::Context& ctx, artifactsync::Uploader& uploader,
                                     std::string_view data_dir) {
  PassCredentials creds;
  auto resolved = credentials::resolveCloudCredentials(
      ctx, data_dir, env(credentials::kCloudEndpointEnv), env(credentials::kCloudTokenEnv));
  // Without a usable login the drain still runs: its login gate shows in
  // the uploader's health.
  if (resolved) creds = PassCredentials{resolved->Endpoint, resolved->Token};
  // Called even when the credentials are empty, so that a login from an earlier round does not
  // stay in the uploader after resolution fails.
  uploader.SetCredentials(creds.Endpoint, creds.Token);
  uploader.Drain(ctx);
  // Asked only after the drain, so a revocation the drain ran into is acted on in the same round.
  if (uploader.CredentialRevoked()) {
    {
      // The mutex covers only the clearing of the stored login; the scope ends before the uploader
      // is touched, and the drain above ran without this lock.
      std::lock_guard<std::mutex> lock(credentials::credentialsMutex());
      (void)credentials::NewDefaultStore(data_dir)->Clear();
    }
    uploader.SetCredentials("", "");
    return PassCredentials{};
  }
  return creds;
}

base::Result<storageopt::ApplyResult> runStorageOptimizationPass(
    const base::Context& ctx, sqlite::Store* store, std::string_view data_dir,
    const std::vector<capture::SourceConfig>& sources, std::string_view endpoint,
    std::string_view token) {
  // This is where the empty credentials of a failed or revoked login stop the pass: the result is
  // a success with nothing done, not an error, so nothing is reported.
  if (base::TrimSpace(endpoint).empty() || base::TrimSpace(token).empty())
    return storageopt::ApplyResult{};
  if (!cloudsync::RequireSourceArtifacts(data_dir)) return storageopt::ApplyResult{};
  const storageopt::Engine engine{
      .Store = store, .DataDir = std::string(data_dir), .Sources = sources};
  return engine.Apply(ctx, storageopt::kPolicyActor, storageopt::kDefaultApplyLimit);
}

void reportStorageOptimizationResult(std::ostream& out, std::ostream& err,
                                     const base::Result<storageopt::ApplyResult>& result) {
  if (!result) {
    // The error's text may name files; the line says what matters.
    err << "storage optimization failed safely; no unverified source was removed\n";
    return;
  }
  // A pass that ran but neither offloaded nor failed anything prints nothing, which keeps idle
  // rounds out of the output.
  if (result->Offloaded > 0 || result->Failed > 0) {
    out << fmt::format("storage optimization offloaded={} freed={} failed={}\n", result->Offloaded,
                       formatByteSize(result->FreedBytes), result->Failed);
  }
}

schema::StringMap safeUploadHealthMetadata(const artifactsync::Uploader& uploader,
                                           std::string_view token) {
  schema::StringMap metadata = uploader.HealthMetadata();
  for (std::string_view key : kUploadTextKeys) {
    // Looked up with find so that a key the uploader did not report is not added as an empty
    // entry.
    if (auto it = metadata.find(std::string(key)); it != metadata.end()) {
      it->second = clibase::safeUploadErrorCode(it->second, token);
    }
  }
  return metadata;
}

namespace {

// What the hooks of one run share.
// The daemon's calls to the cloud: `timeout` in all, and ended when they
// stall for the settings' stall time.
http::Client boundedClient(base::Duration timeout, const DaemonCloudSettings& settings) {
  return http::Client({.timeout = timeout,
                       .low_speed_limit = cloudcall::kLowSpeedLimit,
                       .low_speed_time = settings.StallTimeout});
}

struct cloudWorkState {
  cloudWorkState(const DaemonSetup& setup, const DaemonCloudSettings& settings)
      : store(setup.Store),
        data_dir(setup.DataDir),
        sources(setup.Sources != nullptr ? *setup.Sources : std::vector<capture::SourceConfig>{}),
        out(setup.Out),
        err(setup.Err),
        // Control calls take the control plane's own 10 s; direct uploads
        // the upload time-out.
        uploader(artifactsync::NewUploader(
            {.Store = setup.Store,
             .DataDir = setup.DataDir,
             .Sources = sources,
             .MachineID = setup.MachineID,
             .HTTPClient = boundedClient(settings.UploadTimeout, settings),
             .UploadInterval = settings.UploadInterval})),
        reporter({.Store = setup.Store,
                  .MachineID = setup.MachineID,
                  .MachineLabel = setup.MachineLabel,
                  .SourceCount = static_cast<int64_t>(sources.size()),
                  .HTTPClient = boundedClient(kHeartbeatTimeout, settings),
                  .UploadTimeout = settings.UploadTimeout}),
        identity(setup.DataDir, setup.MachineID) {}

  // Members are initialised in the order declared here, not in the order of the constructor's
  // list. `sources` must stay above `uploader` and `reporter`, whose initialisers read it. The
  // store and the two streams are borrowed pointers and must outlive every hook.
  sqlite::Store* store;
  std::string data_dir;
  std::vector<capture::SourceConfig> sources;
  std::ostream* out;
  std::ostream* err;
  artifactsync::Uploader uploader;
  daemonHeartbeatReporter reporter;
  machine::Watch identity;  // the data directory's id, which another process may change
  std::string token;        // this pass's, to keep it out of recorded texts
};

}  // namespace

DaemonCloudWork newDaemonCloudWork(const DaemonSetup& setup) {
  return newDaemonCloudWorkWith(setup, daemonCloudSettingsFromEnv());
}

DaemonCloudWork newDaemonCloudWorkWith(const DaemonSetup& setup,
                                       const DaemonCloudSettings& settings) {
  // Each hook captures this pointer by value, so the state lives until the last copy of the hooks
  // is gone, and all of them see the same uploader and reporter.
  auto s = std::make_shared<cloudWorkState>(setup, settings);
  DaemonCloudWork work;
  work.DrainUploads = [s](const base::Context& ctx) {
    // The data directory may have taken a new machine id since the last
    // round (a sign-in gave this copy one of its own): what follows goes
    // under it.
    if (auto now = s->identity.Changed()) s->uploader.SetMachineID(now->ID);
    PassCredentials creds = drainDirectArtifacts(ctx, s->uploader, s->data_dir);
    s->reporter.SetMachineID(s->uploader.MachineID());
    // Kept for UploadHealthMetadata, which gets no credentials of its own and so depends on this
    // hook having run first.
    s->token = creds.Token;
    return creds;
  };
  work.OptimizeStorage = [s](const base::Context& ctx, const PassCredentials& creds) {
    auto result = runStorageOptimizationPass(ctx, s->store, s->data_dir, s->sources, creds.Endpoint,
                                             creds.Token);
    // Printing needs both streams; without them the outcome still reaches the caller through the
    // return value.
    if (s->out != nullptr && s->err != nullptr)
      reportStorageOptimizationResult(*s->out, *s->err, result);
    // Failed means that the pass itself returned an error. Single failures inside a pass that
    // completed are counted in the result's own Failed and show only in the printed line.
    return StorageOptimizationRun{.Attempted = result ? result->Attempted : 0, .Failed = !result};
  };
  work.ReportHeartbeat = [s](const base::Context& ctx, const PassCredentials& creds,
                             const capture::ReconcileSummary& summary) {
    reportDaemonHeartbeat(ctx, &s->reporter, s->data_dir, creds.Endpoint, creds.Token, summary,
                          s->uploader.Health());
    return s->reporter.LastStatus();
  };
  work.UploadHealthMetadata = [s] { return safeUploadHealthMetadata(s->uploader, s->token); };
  work.UploadStatusLine = [s] { return s->uploader.StatusLine(); };
  work.UploadFailures = [s] { return describeDrainFailures(s->uploader.DrainFailures()); };
  return work;
}

}  // namespace strovia::daemon
