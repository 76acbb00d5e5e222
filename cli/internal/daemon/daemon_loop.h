// `daemon start`: the capture daemon. It reconciles the agents' files in
// repeated passes and, after each pass, records the daemon-health row (the
// daemon's only published state), prints the pass's report lines and, every
// 720th pass, runs blob maintenance. The cloud work of a pass (upload drain,
// storage optimization, heartbeat) enters through DaemonCloudWork hooks
// (daemon_cloud.h builds the real ones); with none the daemon captures
// locally only.
//
//   strovia daemon start [--once] [--poll-interval 5s] [--preserve-raw]
//                        [--wait-for-source-confirmation] [--data-dir D]
//                        [--codex-dir P] [--claude-code-dir P]
//
// Capture runs on the calling thread. In the loop the cloud work of a pass
// runs beside it on a thread of its own (daemon_cloud_runner.h): a stalled
// cloud never holds capture, and each pass records the last cloud round that
// ended. With `--once` the pass runs its cloud work itself, every call of it
// bounded in time. A helper thread turns SIGINT and SIGTERM into the
// cancellation of the loop's context. Exit status: 0 after a signal or a
// clean `--once`, 1 on failure or a `--once` pass with a file that failed to
// import or an entry that could not be read (a configured root that is not
// there is only noted: "capture passed over <type> <root>: ...") or an
// upload that failed (each named on standard error as "upload failed:
// <type> <path>: <code>"), 2 on a usage error.
//
// The daemon follows the data directory's machine id: when it is replaced
// while the daemon runs (a sign-in gave this copy an id of its own, once
// the upload drain found that another copy of the data directory backs up
// under the same id), the passes after it capture, upload and report under
// the new id,
// and the loop says so once ("machine identity: capture and backup go on
// as <new> (in place of <old>)"). One stat of machine.json per pass.
//
// A damaged archive stops capture: the daemon checks it (sqlite::ArchiveWatch,
// bounded to 10 s) at start, then hourly and after a corruption error. The
// `--once` pass then fails with "daemon failed: archive damaged (...)",
// health "error" and status 1; the loop records health "error" with the
// damage, says "daemon paused: archive damaged (...)", writes nothing more
// and checks the archive again every hour, capturing again once it is whole:
// it never exits on damage, which would only have a service manager restart
// it over and over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/clibase/command.h"
#include "cli/internal/daemon/daemon_cloud_runner.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/capture/reconciler.h"
#include "core/capture/source_config.h"
#include "core/schema/schema.h"
#include "core/store/layout/integrity.h"
#include "core/store/sqlite/store.h"

namespace strovia::daemon {

// The origin labels of the daemon's source configurations.
inline constexpr std::string_view kDaemonSourcesFromFile = "sources.json";
inline constexpr std::string_view kDaemonSourcesFromFlags = "flags/defaults";
// Blob maintenance runs before the first pass and after every this many.
inline constexpr int64_t kBlobMaintenanceEveryPasses = 720;
inline constexpr base::Duration kSourceConfirmationPoll = 500 * base::kMillisecond;

// "%dB" below 1024 (negative counts too); otherwise one decimal of the
// largest binary unit whose whole quotient is at least 1 ("1.5KiB",
// "2.0MiB"), rounded to nearest with ties to even.
std::string formatByteSize(int64_t bytes);

// Puts `machine_id` into every configuration whose machine id, trimmed, is
// blank, "local" or "machine_unconfigured".
void applyDefaultMachineID(std::vector<capture::SourceConfig>& configs,
                           std::string_view machine_id);

struct DaemonSources {
  std::vector<capture::SourceConfig> Configs;
  std::string Origin;  // kDaemonSourcesFromFile or kDaemonSourcesFromFlags
};

// The daemon's sources: with no directory flag set and "sources.json"
// present, its enabled entries (read, parse and entry validation errors
// returned; a root that is missing or unreadable is kept, for capture to
// pass over and report);
// otherwise the home directory's defaults with the Codex sessions root of the
// home (~/.codex/sessions) replaced by `codex_dir` and its Claude Code
// projects root (~/.claude/projects) by `claude_code_dir` ("~" expanded; a
// blank value replaces nothing); the roots of profile directories and the
// memories roots stay. Placeholder
// machine ids take the identity's id, which is loaded or created first
// ("machine identity: ...").
base::Result<DaemonSources> daemonSourceConfigs(std::string_view data_dir,
                                                std::string_view codex_dir,
                                                std::string_view claude_code_dir,
                                                bool dir_flag_set);

// Refuses a pending archive deletion, then waits until "sources.json" exists
// in the data directory, printing "daemon waiting for Desktop source
// confirmation: <path>" once and looking again after every `sleep` (500 ms).
// Other inspection failures: "inspect source confirmation: ...".
base::Status waitForSourceConfirmationFile(std::string_view data_dir, std::ostream& out,
                                           const std::function<void(base::Duration)>& sleep = {});

// The counts a daemon-health write records.
struct DaemonPassCounts {
  int64_t Scanned = 0;
  int64_t Imported = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
};

// Replaces the daemon-health row "local": the run's start time, the status,
// now (from `clock`) as heartbeat and reconcile time, the counts, the error
// text and the metadata. Returns the store's error.
// The result of a health write, as the mark beside the archive in
// `data_dir` must show it: left by a failure, removed by a success. Returns
// `written`.
base::Status noteHealthWrite(std::string_view data_dir, base::Status written);

base::Status writeDaemonHealth(sqlite::Store& store, base::Time started_at, std::string_view status,
                               std::string_view last_error, schema::StringMap metadata,
                               const DaemonPassCounts& counts,
                               const base::Clock& clock = base::SystemClock());

// "<source type>: capture_failed" per file error, joined by "; ".
std::string summarizeReconcileErrors(const capture::ReconcileSummary& summary);

// The daemon-health metadata key of the pass's quarantined files (their
// count, present only when there are any): they leave the status "ok".
inline constexpr std::string_view kQuarantinedMetadataKey = "capture_quarantined";

// "capture scanned=.. imported=.. skipped=.. failed=.." (with " quarantined=.."
// when there are any, and the backfill counts when either is above 0) on
// `out`; one "capture failed: <type> <path>: <error>" per file error, and
// one "capture quarantined: <type> <path>: <error> (tried again when it
// changes)" per file set aside in this pass, on `err`.
void printReconcileSummary(std::ostream& out, std::ostream& err,
                           const capture::ReconcileSummary& summary);

// ---- cloud work of a pass, built by its own component ----

// The endpoint and token one pass may use; both empty when there are none.
struct PassCredentials {
  std::string Endpoint;
  std::string Token;
};

// What a storage-optimization pass tells the schedule.
struct StorageOptimizationRun {
  int64_t Attempted = 0;
  bool Failed = false;  // the pass as a whole failed
};

// The hooks of a round of cloud work, called in this order: DrainUploads,
// OptimizeStorage (when due), ReportHeartbeat, UploadHealthMetadata for the
// health row, UploadStatusLine printed after the summary and UploadFailures
// (what the drain failed to send, printed as "upload failed: <line>"). Each
// may be empty: an empty hook is skipped (no credentials, no storage pass,
// no "cloud_heartbeat" key, no uploader keys, no status line, no failure).
// The hooks report their own lines. They are called from one thread at a
// time, not always the capture loop's.
struct DaemonCloudWork {
  std::function<PassCredentials(const base::Context&)> DrainUploads;
  std::function<StorageOptimizationRun(const base::Context&, const PassCredentials&)>
      OptimizeStorage;
  // Returns the heartbeat status text stored under "cloud_heartbeat".
  std::function<std::string(const base::Context&, const PassCredentials&,
                            const capture::ReconcileSummary&)>
      ReportHeartbeat;
  std::function<schema::StringMap()> UploadHealthMetadata;
  std::function<std::string()> UploadStatusLine;
  std::function<std::vector<std::string>()> UploadFailures;
};

// What the daemon has built when the cloud work is made: the open store, the
// data directory (resolved), the identity, the sources, and the streams the
// report lines go to.
struct DaemonSetup {
  sqlite::Store* Store = nullptr;
  std::string DataDir;
  std::string MachineID;
  std::string MachineLabel;
  const std::vector<capture::SourceConfig>* Sources = nullptr;
  std::ostream* Out = nullptr;
  std::ostream* Err = nullptr;
};

// The per-pass work and the state it carries between passes (the pass
// counter and the storage-optimization due time). One value per run; Handle
// and HandleOnce are called from one thread (passes never overlap).
class DaemonPass {
 public:
  struct Config {
    sqlite::Store* Store = nullptr;  // required; not owned
    base::Time StartedAt;
    DaemonCloudWork Cloud;
    // Where a failed health write leaves its mark (markHealthWriteFailed);
    // empty: nowhere.
    std::string DataDir;
    std::function<void()> BlobMaintenance;  // may be empty
    // The judgement of the archive each pass consults before it writes
    // anything (not owned; null: none). A damaged archive stops the pass:
    // its health row says so and damage() returns it.
    sqlite::ArchiveWatch* Archive = nullptr;
    const base::Clock* Clock = nullptr;  // null: the system clock
    // Handle runs the cloud work beside capture on a thread of its own
    // (backgroundCloudWork), waiting at most CloudGrace for the round it
    // starts. The hooks' own report lines must then go to CloudOut and
    // CloudErr (not owned; written only by the round), which the pass that
    // records the round prints. Off: Handle runs the round itself.
    bool CloudBeside = false;
    base::Duration CloudGrace = base::kSecond;
    std::ostringstream* CloudOut = nullptr;
    std::ostringstream* CloudErr = nullptr;
  };
  DaemonPass(Config config, std::ostream& out, std::ostream& err)
      : config_(std::move(config)), out_(out), err_(err) {}
  ~DaemonPass();  // a cloud round in flight is cancelled and awaited

  // The loop's pass: the archive's check when due (a corruption error among
  // the pass's failures makes it due), a round of cloud work (drain, storage
  // optimization when due, heartbeat; beside capture with CloudBeside), the
  // health row (its failure printed as "daemon health failed: ..."), the
  // report lines, and blob maintenance after every 720th pass. A damaged
  // archive ends the pass after its health row ("error", the damage) and its
  // summary: no cloud round, no maintenance; the caller stops on damage().
  void Handle(const base::Context& ctx, const capture::ReconcileSummary& summary);

  // The `--once` pass: the archive's check as above, then the round here and
  // now, with storage optimization unconditionally, no counter, no
  // maintenance; a failed health write is returned before the summary is
  // printed, and a damaged archive is returned as its damage.
  base::Status HandleOnce(const base::Context& ctx, const capture::ReconcileSummary& summary);

  // The archive's damage as the check found it ("archive damaged (...)"),
  // `cause` itself when the check finds none: what a pass that failed as a
  // whole with `cause` reports. Checks only when `cause` is a corruption
  // error.
  base::Error explainFailure(const base::Context& ctx, const base::Error& cause);

  // The damage that stopped a pass; empty while none has.
  const std::string& damage() const { return damage_; }
  // Forgets the damage once the archive is found whole again.
  void clearDamage() { damage_.clear(); }
  int64_t passes() const { return passes_; }
  // The last round HandleOnce ran failed an upload.
  bool uploadFailed() const { return upload_failed_; }

 private:
  CloudRoundOutcome cloudRound(const base::Context& ctx, const capture::ReconcileSummary& summary,
                               bool always_optimize);
  PassCredentials drainAndOptimize(const base::Context& ctx, bool always_optimize);
  base::Status record(const CloudRoundOutcome& cloud, const capture::ReconcileSummary& summary);
  // Runs the archive's check when due; on damage records it in the health
  // row, prints the summary and returns true.
  bool stopOnDamage(const base::Context& ctx, const capture::ReconcileSummary& summary);
  void report(const capture::ReconcileSummary& summary, const CloudRoundOutcome& cloud);
  base::Time now() const;

  Config config_;
  std::ostream& out_;
  std::ostream& err_;
  int64_t passes_ = 0;
  base::Time storage_due_;  // zero: due at once; the round's own
  bool upload_failed_ = false;
  bool suspect_ = false;  // a health write failed with a corruption error
  std::string damage_;
  std::string rebuildable_;                      // the rebuildable damage last said
  std::unique_ptr<backgroundCloudWork> beside_;  // last: ends first
};

// What `daemon start` takes from its surroundings; the defaults are the real
// ones, tests replace them.
struct DaemonRuntime {
  // Builds the cloud work once the store is open; empty: local capture only.
  std::function<DaemonCloudWork(const DaemonSetup&)> CloudWork;
  // The wait between passes; empty: a wait that ends early on cancellation.
  capture::PassWaiter Wait;
  // The pause of the source-confirmation wait; empty: a real sleep.
  std::function<void(base::Duration)> ConfirmationSleep;
  // Whether SIGINT and SIGTERM cancel the loop (tests cancel from Wait).
  bool HandleSignals = true;
  // How long a pass waits for the cloud round it started before it goes on
  // (never more than the poll interval).
  base::Duration CloudGrace = base::kSecond;
};

// The process's runtime: the real waits and signals, and the real cloud work
// (newDaemonCloudWork).
DaemonRuntime defaultDaemonRuntime();

int runDaemonStart(const clibase::Args& args, std::ostream& out, std::ostream& err);
int runDaemonStartWith(const clibase::Args& args, std::ostream& out, std::ostream& err,
                       const DaemonRuntime& runtime);

}  // namespace strovia::daemon
