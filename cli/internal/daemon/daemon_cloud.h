// The cloud work of one daemon pass: resolve the login and drain artifact
// uploads, run storage optimization when due, report the heartbeat, and hand
// the uploader's health to the daemon-health row and its status line to the
// report. newDaemonCloudWork puts these behind the hooks the pass calls
// (DaemonCloudWork of daemon_loop.h).
//
// Credentials come from $STROVIA_CLOUD_ENDPOINT and $STROVIA_CLOUD_TOKEN when
// both are set, else from the stored login (refreshed when about to expire),
// each variable still winning over its stored half. When the cloud reports
// this machine revoked, the stored login is cleared under the credentials
// mutex; a login given through the environment is used again next pass.
//
// Every cloud call of the daemon is bounded (a total time limit and a
// low-speed abort), so that a stalled cloud fails the call instead of
// holding the work; the settings below shorten the limits (tests do).
//
// The hooks share one uploader and one heartbeat reporter and are called
// from one thread at a time (the daemon runs them beside capture on a
// thread of their own); only the credentials mutex is taken. Both follow
// the data directory's machine id: when a sign-in gives this copy an id of
// its own (another copy of the data directory backs up under the old one),
// the next drain and heartbeat go under the new id.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/daemon/daemon_loop.h"
#include "core/artifactsync/uploader.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/capture/source_config.h"
#include "core/cloudcall/cloudcall.h"
#include "core/storageopt/engine.h"
#include "core/store/sqlite/store.h"

namespace strovia::daemon {

// Settings of the daemon's cloud work, read from the environment as
// durations ("30s", "1m30s"); a blank, invalid or non-positive value keeps
// the default.
inline constexpr std::string_view kUploadIntervalEnv = "STROVIA_UPLOAD_INTERVAL";
inline constexpr std::string_view kUploadTimeoutEnv = "STROVIA_UPLOAD_TIMEOUT";
inline constexpr std::string_view kCloudStallTimeoutEnv = "STROVIA_CLOUD_STALL_TIMEOUT";

struct DaemonCloudSettings {
  // Shortest time between two drains that do work; 0: the uploader's 30 s.
  base::Duration UploadInterval = 0;
  // The total time limit of one part's direct upload (reported by the
  // heartbeat as its upload time-out).
  base::Duration UploadTimeout = artifactsync::kDirectUploadTimeout;
  // A cloud call that moves (almost) nothing for this long is ended.
  base::Duration StallTimeout = cloudcall::kStallTime;
};

DaemonCloudSettings daemonCloudSettingsFromEnv();

// Resolves the pass's credentials, gives them to the uploader and drains
// once. Returns the endpoint and token the rest of the pass may use: empty
// when resolution failed or the cloud reported this machine revoked (the
// stored login is then cleared and the uploader's credentials emptied).
PassCredentials drainDirectArtifacts(const base::Context& ctx, artifactsync::Uploader& uploader,
                                     std::string_view data_dir);

// Only with a non-blank endpoint and token and source-artifact backup on:
// one offload pass of the storage-optimization engine for at most 32
// sessions, which itself does nothing while the user's policy is off.
// Otherwise an all-zero result.
base::Result<storageopt::ApplyResult> runStorageOptimizationPass(
    const base::Context& ctx, sqlite::Store* store, std::string_view data_dir,
    const std::vector<capture::SourceConfig>& sources, std::string_view endpoint,
    std::string_view token);

// On an error, "storage optimization failed safely; no unverified source was
// removed" on `err` (never the error's own text); else, when something was
// offloaded or failed, "storage optimization offloaded=N freed=SIZE
// failed=N" on `out`; else nothing.
void reportStorageOptimizationResult(std::ostream& out, std::ostream& err,
                                     const base::Result<storageopt::ApplyResult>& result);

// The uploader's health metadata fit for the health row: the error, skip
// and attention texts kept only as plain codes that do not hold `token`.
schema::StringMap safeUploadHealthMetadata(const artifactsync::Uploader& uploader,
                                           std::string_view token);

// What one drain failed to send, for the report: one line per failed job
// ("<type> <path>: <code>"), at most `max_lines`, then "<n> more".
std::vector<std::string> describeDrainFailures(
    const std::vector<artifactsync::DrainFailure>& failures, size_t max_lines = 5);

// The daemon's real cloud work: one uploader (store, data directory,
// sources, machine id, an HTTP client bounded by `settings`) and one
// heartbeat reporter for the run, shared by the returned hooks. Each drain
// first looks whether machine.json names another id (one stat) and the
// heartbeat after it speaks for the id the drain ended with.
DaemonCloudWork newDaemonCloudWorkWith(const DaemonSetup& setup,
                                       const DaemonCloudSettings& settings);
// The same with the settings of the environment.
DaemonCloudWork newDaemonCloudWork(const DaemonSetup& setup);

}  // namespace strovia::daemon
