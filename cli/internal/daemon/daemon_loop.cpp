#include "cli/internal/daemon/daemon_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/local_sources.h"
#include "cli/internal/clibase/safe_text.h"
#include "cli/internal/clibase/signal_cancel.h"
#include "cli/internal/daemon/daemon_cloud.h"
#include "cli/internal/daemon/doctor_lines.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/agents/agents.h"
#include "core/agents/locations.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/maintenance.h"
#include "core/capture/sources_file.h"
#include "core/machine/identity.h"
#include "core/machine/watch.h"
#include "core/retrieval/embeddings.h"
#include "core/store/layout/fts.h"
#include "core/store/layout/integrity.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/daemon_health.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::daemon {

namespace fp = base::filepath;

namespace {
// What a failed health write is followed by: the next pass tries again.
constexpr std::string_view kHealthRetryWords = "written again after the next pass";

// The default of an agent's directory flag: the first of its registry's
// default roots that is not a pattern over profiles.
std::string firstLocalDefaultRoot(std::string_view word, std::string_view home) {
  const agents::Agent* agent = agents::Find(word);
  if (agent == nullptr || agent->Discovery.DefaultRoots == nullptr) return "";
  for (const agents::DefaultRoot& root :
       agent->Discovery.DefaultRoots(home, agents::ProcessEnv())) {
    if (!root.Profiles) return root.Root;
  }
  return "";
}

// Puts `dir` ("~" expanded; blank: nothing) in the place of the agent's own
// default root among `configs`. The agent's other roots stay: its memories,
// and one root per profile directory, whose sessions would otherwise never
// be captured.
void replaceOwnDefaultRoot(std::vector<capture::SourceConfig>& configs, std::string_view word,
                           std::string_view home, std::string_view dir) {
  const std::string replacement = capture::ExpandHome(dir);
  if (base::TrimSpace(replacement).empty()) return;
  const std::string own = fp::Clean(firstLocalDefaultRoot(word, home));
  for (capture::SourceConfig& c : configs) {
    if (c.SourceType == word && fp::Clean(c.Root) == own) c.Root = replacement;
  }
}
}  // namespace

std::string formatByteSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  int64_t div = 1024;
  int exp = 0;
  for (int64_t n = bytes / 1024; n >= 1024; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  // printf rounds an exact tie to even, as the report lines want (1280 is
  // 1.2KiB).
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%ciB", static_cast<double>(bytes) / static_cast<double>(div),
                kUnits[exp]);
  return buf;
}

void applyDefaultMachineID(std::vector<capture::SourceConfig>& configs,
                           std::string_view machine_id) {
  for (capture::SourceConfig& c : configs) {
    const std::string_view id = base::TrimSpace(c.MachineID);
    if (id.empty() || c.MachineID == "local" || c.MachineID == capture::kDefaultMachineID) {
      c.MachineID = std::string(machine_id);
    }
  }
}

base::Result<DaemonSources> daemonSourceConfigs(std::string_view data_dir,
                                                std::string_view codex_dir,
                                                std::string_view claude_code_dir,
                                                bool dir_flag_set) {
  auto identity = machine::LoadOrCreate(data_dir);
  if (!identity) return base::Fail(base::Wrap(identity.error(), "machine identity"));

  DaemonSources sources;
  bool from_file = false;
  if (!dir_flag_set) {
    // A configured root that went missing is reported by every pass, not
    // a reason to capture nothing.
    capture::LoadedSourcesFile loaded =
        capture::LoadLocalSourcesFileForCapture(clibase::sourceConfigPath(data_dir));
    if (!loaded.Config) return base::Fail(loaded.Config.error());
    if (loaded.Found) {
      sources.Configs = TRY(loaded.Config->SourceConfigs());
      sources.Origin = kDaemonSourcesFromFile;
      from_file = true;
    }
  }
  if (!from_file) {
    const std::string home = clibase::defaultHomeDir();
    sources.Configs = capture::DefaultSourceConfigs(home);
    sources.Origin = kDaemonSourcesFromFlags;
    replaceOwnDefaultRoot(sources.Configs, "codex", home, codex_dir);
    replaceOwnDefaultRoot(sources.Configs, "claude_code", home, claude_code_dir);
  }
  applyDefaultMachineID(sources.Configs, identity->ID);
  return sources;
}

base::Status waitForSourceConfirmationFile(std::string_view data_dir, std::ostream& out,
                                           const std::function<void(base::Duration)>& sleep) {
  TRY(lifecycle::requireArchiveDeletionComplete(data_dir));
  const std::string path = clibase::sourceConfigPath(data_dir);
  bool announced = false;
  for (;;) {
    auto exists = base::Exists(path);
    if (!exists) return base::Fail(base::Wrap(exists.error(), "inspect source confirmation"));
    if (*exists) return base::Ok();
    if (!announced) {
      out << "daemon waiting for Desktop source confirmation: " << path << "\n" << std::flush;
      announced = true;
    }
    if (sleep) {
      sleep(kSourceConfirmationPoll);
    } else {
      ::usleep(static_cast<useconds_t>(kSourceConfirmationPoll / base::kMicrosecond));
    }
  }
}

base::Status writeDaemonHealth(sqlite::Store& store, base::Time started_at, std::string_view status,
                               std::string_view last_error, schema::StringMap metadata,
                               const DaemonPassCounts& counts, const base::Clock& clock) {
  const base::Time now = clock.Now();
  sqlite::DaemonHealth h;
  h.ID = "local";
  h.Status = std::string(status);
  h.StartedAt = started_at;
  h.HeartbeatAt = now;
  h.LastReconcileAt = now;
  h.LastScanned = counts.Scanned;
  h.LastImported = counts.Imported;
  h.LastSkipped = counts.Skipped;
  h.LastFailed = counts.Failed;
  h.LastError = std::string(last_error);
  h.Metadata = std::move(metadata);
  return sqlite::UpsertDaemonHealth(store, h);
}

base::Status noteHealthWrite(std::string_view data_dir, base::Status written) {
  if (data_dir.empty()) return written;
  if (written) {
    clearHealthWriteMark(data_dir);
  } else {
    markHealthWriteFailed(data_dir, base::Now(),
                          clibase::scrubErrorText(written.error().message()));
  }
  return written;
}

std::string summarizeReconcileErrors(const capture::ReconcileSummary& summary) {
  std::string text;
  for (const capture::FileError& e : summary.Errors) {
    if (!text.empty()) text += "; ";
    text += e.SourceType + ": capture_failed";
  }
  return text;
}

void printReconcileSummary(std::ostream& out, std::ostream& err,
                           const capture::ReconcileSummary& s) {
  out << fmt::format("capture scanned={} imported={} skipped={} failed={}", s.Scanned, s.Imported,
                     s.Skipped, s.Failed);
  if (s.Quarantined > 0) out << " quarantined=" << s.Quarantined;
  if (s.Backfilled > 0 || s.BackfillPending > 0) {
    out << fmt::format(" backfilled={} backfill_pending={} (derived-state refresh)", s.Backfilled,
                       s.BackfillPending);
  }
  out << "\n";
  for (const capture::MergedFile& m : s.Merged)
    out << "capture " << capture::DescribeMerge(m) << "\n";
  for (const capture::FileError& e : s.PassedOver) {
    out << fmt::format("capture passed over {} {}: {}\n", e.SourceType, e.Path, e.Err.message());
  }
  for (const capture::FileError& e : s.Errors) {
    err << fmt::format("capture failed: {} {}: {}\n", e.SourceType, e.Path, e.Err.message());
  }
  // Once, when set aside: later passes count it until it changes.
  for (const capture::FileError& e : s.NewlyQuarantined) {
    err << fmt::format("capture quarantined: {} {}: {} (tried again when it changes)\n",
                       e.SourceType, e.Path, e.Err.message());
  }
}

// ---- the per-pass work ----

namespace {

constexpr int64_t kFullStorageBatch = 32;
constexpr base::Duration kStorageInterval = 60 * base::kSecond;
constexpr base::Duration kStorageBusyInterval = 5 * base::kSecond;

DaemonPassCounts countsOf(const capture::ReconcileSummary& s) {
  return {.Scanned = s.Scanned, .Imported = s.Imported, .Skipped = s.Skipped, .Failed = s.Failed};
}

}  // namespace

base::Time DaemonPass::now() const {
  return (config_.Clock != nullptr ? *config_.Clock : base::SystemClock()).Now();
}

DaemonPass::~DaemonPass() = default;

PassCredentials DaemonPass::drainAndOptimize(const base::Context& ctx, bool always_optimize) {
  PassCredentials creds;
  if (config_.Cloud.DrainUploads) creds = config_.Cloud.DrainUploads(ctx);
  const base::Time t = now();
  if (always_optimize || storage_due_.IsZero() || !(storage_due_ > t)) {
    StorageOptimizationRun run;
    if (config_.Cloud.OptimizeStorage) run = config_.Cloud.OptimizeStorage(ctx, creds);
    // A full batch that went through means more may be waiting: look again soon.
    const bool busy = !run.Failed && run.Attempted >= kFullStorageBatch;
    storage_due_ = t.Add(busy ? kStorageBusyInterval : kStorageInterval);
  }
  return creds;
}

CloudRoundOutcome DaemonPass::cloudRound(const base::Context& ctx,
                                         const capture::ReconcileSummary& summary,
                                         bool always_optimize) {
  CloudRoundOutcome outcome;
  const PassCredentials creds = drainAndOptimize(ctx, always_optimize);
  if (config_.Cloud.UploadHealthMetadata) outcome.Metadata = config_.Cloud.UploadHealthMetadata();
  if (config_.Cloud.ReportHeartbeat) {
    outcome.Metadata["cloud_heartbeat"] = config_.Cloud.ReportHeartbeat(ctx, creds, summary);
  }
  if (config_.Cloud.UploadStatusLine) outcome.StatusLine = config_.Cloud.UploadStatusLine();
  if (config_.Cloud.UploadFailures) {
    for (const std::string& line : config_.Cloud.UploadFailures()) {
      outcome.Err += "upload failed: " + line + "\n";
      outcome.UploadFailed = true;
    }
  }
  // The hooks' own lines, when they print beside capture, travel with the
  // outcome to the pass that records it.
  if (config_.CloudOut != nullptr) {
    outcome.Out = config_.CloudOut->str() + outcome.Out;
    config_.CloudOut->str("");
  }
  if (config_.CloudErr != nullptr) {
    outcome.Err = config_.CloudErr->str() + outcome.Err;
    config_.CloudErr->str("");
  }
  return outcome;
}

base::Status DaemonPass::record(const CloudRoundOutcome& cloud,
                                const capture::ReconcileSummary& summary) {
  std::string status = summary.Failed < 1 ? "ok" : "error";
  std::string last_error(base::TrimSpace(summarizeReconcileErrors(summary)));
  // Damage that a rebuild mends leaves capture running, and the row says it
  // with the command, until a check finds it gone.
  if (config_.Archive != nullptr) {
    if (std::string rebuildable = config_.Archive->RebuildableDamage(); !rebuildable.empty()) {
      status = "error";
      last_error = last_error.empty() ? rebuildable : rebuildable + "; " + last_error;
    }
  }
  schema::StringMap metadata = cloud.Metadata;
  if (summary.Quarantined > 0)
    metadata[std::string(kQuarantinedMetadataKey)] = std::to_string(summary.Quarantined);
  return noteHealthWrite(
      config_.DataDir,
      writeDaemonHealth(*config_.Store, config_.StartedAt, status, last_error, std::move(metadata),
                        countsOf(summary),
                        config_.Clock != nullptr ? *config_.Clock : base::SystemClock()));
}

bool DaemonPass::stopOnDamage(const base::Context& ctx, const capture::ReconcileSummary& summary) {
  if (config_.Archive == nullptr) return false;
  bool suspect = std::exchange(suspect_, false);
  for (const capture::FileError& e : summary.Errors)
    suspect = suspect || sqlite::IsCorruption(e.Err);
  auto damage = config_.Archive->Check(suspect, ctx);
  if (!damage) {
    // Capture goes on: the pass's own statements still report damage they meet.
    err_ << "archive check failed: " << damage.error().message() << "\n" << std::flush;
    return false;
  }
  if (std::string rebuildable = config_.Archive->RebuildableDamage(); rebuildable != rebuildable_) {
    if (!rebuildable.empty()) err_ << rebuildable << "\n" << std::flush;
    rebuildable_ = std::move(rebuildable);
  }
  if (damage->empty()) return false;
  damage_ = std::move(*damage);
  // The row may not take the write; the mark beside the archive then says so.
  (void)noteHealthWrite(
      config_.DataDir,
      writeDaemonHealth(*config_.Store, config_.StartedAt, "error",
                        clibase::scrubErrorText(damage_), {}, countsOf(summary),
                        config_.Clock != nullptr ? *config_.Clock : base::SystemClock()));
  printReconcileSummary(out_, err_, summary);
  out_ << std::flush;
  err_ << std::flush;
  return true;
}

base::Error DaemonPass::explainFailure(const base::Context& ctx, const base::Error& cause) {
  if (!damage_.empty()) return base::NewError(damage_);
  if (config_.Archive == nullptr || !sqlite::IsCorruption(cause)) return cause;
  auto damage = config_.Archive->Check(true, ctx);
  if (!damage || damage->empty()) return cause;
  damage_ = std::move(*damage);
  return base::NewError(damage_);
}

void DaemonPass::report(const capture::ReconcileSummary& summary, const CloudRoundOutcome& cloud) {
  printReconcileSummary(out_, err_, summary);
  out_ << cloud.Out;
  err_ << cloud.Err;
  if (cloud.StatusLine) out_ << *cloud.StatusLine << "\n";
  out_ << std::flush;
  err_ << std::flush;
}

void DaemonPass::Handle(const base::Context& ctx, const capture::ReconcileSummary& summary) {
  if (!damage_.empty() || stopOnDamage(ctx, summary)) return;
  CloudRoundOutcome cloud;
  if (config_.CloudBeside) {
    if (!beside_) {
      beside_ = std::make_unique<backgroundCloudWork>(
          ctx,
          [this](const base::Context& c, const capture::ReconcileSummary& s) {
            return cloudRound(c, s, false);
          },
          config_.CloudGrace);
    }
    beside_->Offer(summary);
    cloud = beside_->Latest().value_or(CloudRoundOutcome{});
  } else {
    cloud = cloudRound(ctx, summary, false);
  }
  // The health write does not look at the context: a pass that finishes
  // during shutdown is still recorded.
  if (auto st = record(cloud, summary); !st) {
    err_ << "daemon health failed: " << st.error().message() << " (" << kHealthRetryWords << ")\n";
    suspect_ = sqlite::IsCorruption(st.error());
  }
  report(summary, cloud);
  ++passes_;
  if (passes_ % kBlobMaintenanceEveryPasses == 0 && config_.BlobMaintenance)
    config_.BlobMaintenance();
}

base::Status DaemonPass::HandleOnce(const base::Context& ctx,
                                    const capture::ReconcileSummary& summary) {
  if (stopOnDamage(ctx, summary)) return base::Fail(base::NewError(damage_));
  const CloudRoundOutcome cloud = cloudRound(ctx, summary, true);
  upload_failed_ = cloud.UploadFailed;
  if (auto st = record(cloud, summary); !st) return base::Fail(explainFailure(ctx, st.error()));
  report(summary, cloud);
  return base::Ok();
}

namespace {

void runBlobMaintenance(const base::Context& ctx, sqlite::Store* store, const std::string& blob_dir,
                        std::ostream& out, std::ostream& err) {
  const capture::MaintenanceResult r = capture::RunMaintenance(ctx, store, blob_dir, base::kHour);
  if (!r.Status) {
    if (!ctx.Done()) err << "blob maintenance failed: " << r.Status.error().message() << "\n";
    return;
  }
  if (r.Promoted > 0 || r.FilesRemoved > 0) {
    out << fmt::format("blob maintenance promoted={} removed={} freed={}\n", r.Promoted,
                       r.FilesRemoved, formatByteSize(r.BytesRemoved));
  }
}

// What pulls that never finished left of their copies; a failure to look
// costs nothing but the space, and the next pass looks again.
void sweepAbandonedPulls(const std::string& data_dir, std::ostream& err) {
  if (auto swept = syncrestore::SweepAbandonedPulls(data_dir); !swept)
    err << "pull leftovers not removed: " << swept.error().message() << "\n";
}

int fail(std::ostream& err, std::string_view message) {
  err << "daemon failed: " << message << "\n";
  return clibase::kStatusFailure;
}

// What `daemon start` was asked for.
struct daemonStartOptions {
  std::string DataDir;  // as typed
  std::string CodexDir;
  std::string ClaudeCodeDir;
  base::Duration Interval = 0;
  bool Once = false;
  bool PreserveRaw = false;
  bool WaitForConfirmation = false;
  bool DirFlagSet = false;  // --codex-dir or --claude-code-dir given
};

// The options, or nullopt once the usage error is on `err`.
std::optional<daemonStartOptions> parseDaemonStartOptions(const clibase::Args& args,
                                                          std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon start", err);
  const std::string home = clibase::defaultHomeDir();
  daemonStartOptions o;
  fs->StringVar(&o.DataDir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->DurationVar(&o.Interval, "poll-interval", capture::kDefaultPollInterval,
                  "source reconciliation interval");
  fs->BoolVar(&o.Once, "once", false, "run one reconciliation pass and exit");
  fs->BoolVar(&o.PreserveRaw, "preserve-raw", false,
              "preserve local raw source snapshots (uses additional disk space)");
  fs->BoolVar(&o.WaitForConfirmation, "wait-for-source-confirmation", false,
              "wait for Desktop onboarding to confirm sources before capture");
  fs->StringVar(&o.CodexDir, "codex-dir", firstLocalDefaultRoot("codex", home),
                "Codex sessions directory");
  fs->StringVar(&o.ClaudeCodeDir, "claude-code-dir", firstLocalDefaultRoot("claude_code", home),
                "Claude Code projects directory");
  if (!clibase::parseFlags(*fs, args)) return std::nullopt;
  o.DirFlagSet = fs->IsSet("codex-dir") || fs->IsSet("claude-code-dir");
  return o;
}

// The archive's check at start, on a thread of its own (its read-only
// connection blocks no writer) beside start-up and the `--once` pass, so
// that a healthy archive costs that pass no wait beyond the longer of the
// two. Damage cancels `on_damage` at once: what the pass has not written by
// then it never writes, as with a corruption error met by a statement.
class startCheck {
 public:
  startCheck(sqlite::ArchiveWatch& watch, base::Context on_damage)
      : thread_([this, &watch, on_damage] {
          verdict_ = watch.Check(false);
          if (verdict_ && !verdict_->empty()) on_damage.Cancel();
        }) {}
  startCheck(const startCheck&) = delete;
  startCheck& operator=(const startCheck&) = delete;
  ~startCheck() {
    if (thread_.joinable()) thread_.join();
  }

  // The damage found, empty when none, once the check has ended. A check
  // that could not run is said on `err` (once) and finds none: the pass's
  // own statements still report damage they meet.
  const std::string& Await(std::ostream& err) {
    if (thread_.joinable()) {
      thread_.join();
      if (!verdict_) {
        err << "archive check failed: " << verdict_.error().message() << "\n" << std::flush;
      } else {
        damage_ = *verdict_;
      }
    }
    return damage_;
  }

 private:
  base::Result<std::string> verdict_ = std::string();
  std::string damage_;
  std::thread thread_;  // last: starts once the rest is made
};

// A started daemon: the open archive with its "running" health row, and
// what its passes capture with.
struct daemonRun {
  sqlite::Store& Store;
  const std::string& DataDir;       // resolved
  capture::Reconciler& Reconciler;  // its machine id follows the data directory's between passes
  const DaemonSources& Sources;
  base::Time StartedAt;
  DaemonCloudWork Cloud;
  sqlite::ArchiveWatch& Archive;
  startCheck& Start;
  // The `--once` pass's context, which damage found at start cancels.
  base::Context OnceContext;
};

// A damaged archive found at start: the row says why the daemon is not
// running, when the archive takes it, and the command fails with the damage.
int refuseDamagedArchive(daemonRun& run, const std::string& damage, std::ostream& err) {
  (void)noteHealthWrite(run.DataDir, writeDaemonHealth(run.Store, run.StartedAt, "error",
                                                       clibase::scrubErrorText(damage), {}, {}));
  return fail(err, damage);
}

// The `--once` pass, its cloud round run here and now.
int runOncePass(daemonRun& run, std::ostream& out, std::ostream& err) {
  const base::Context& ctx = run.OnceContext;
  sweepAbandonedPulls(run.DataDir, err);
  capture::ReconcileResult result = run.Reconciler.Reconcile(ctx);
  if (const std::string& damage = run.Start.Await(err); !damage.empty()) {
    return refuseDamagedArchive(run, damage, err);
  }
  DaemonPass::Config config;
  config.Store = &run.Store;
  config.DataDir = run.DataDir;
  config.StartedAt = run.StartedAt;
  config.Cloud = std::move(run.Cloud);
  config.Archive = &run.Archive;
  DaemonPass pass(std::move(config), out, err);
  if (!result.Status) {
    const base::Error cause = pass.explainFailure(ctx, result.Status.error());
    (void)noteHealthWrite(run.DataDir,
                          writeDaemonHealth(run.Store, run.StartedAt, "error",
                                            clibase::scrubErrorText(cause.message()), {}, {}));
    return fail(err, cause.message());
  }
  if (auto st = pass.HandleOnce(ctx, result.Summary); !st) return fail(err, st.error().message());
  // The status says what the summary line and the health row say: every
  // failed entry counts, those discovery could not read (a link loop, a
  // folder without permission) as much as those that failed to import.
  // A backup that did not go through is a failed run, said above by name.
  return result.Summary.Failed > 0 || pass.uploadFailed() ? clibase::kStatusFailure
                                                          : clibase::kStatusOK;
}

// A signal ends the process's waits for the write lock too, which go on
// while another process holds it (one stopped with Ctrl-Z, for ever).
class lockWaitsEndWith {
 public:
  explicit lockWaitsEndWith(const base::Context& signalled)
      : watch_(signalled.WithCancel()), thread_([signalled, watch = watch_] {
          (void)watch.Wait();
          if (signalled.Done()) sqlite::InterruptLockWaits();
        }) {}
  lockWaitsEndWith(const lockWaitsEndWith&) = delete;
  lockWaitsEndWith& operator=(const lockWaitsEndWith&) = delete;
  ~lockWaitsEndWith() {
    watch_.Cancel();
    thread_.join();
  }

 private:
  base::Context watch_;
  std::thread thread_;
};

// The move of an older archive's full-text index to its new layout, in
// bounded steps on a thread of its own beside capture, the write lock free
// between them; the archive's older layout serves every command until the
// last step. A step that fails (a full disk) ends the move for this run with
// the older layout whole. Its lines wait for the loop to print them.
class backgroundFTSMove {
 public:
  backgroundFTSMove(sqlite::Store& store, const base::Context& parent)
      : stop_(parent.WithCancel()), thread_([this, &store] { run(store); }) {}
  backgroundFTSMove(const backgroundFTSMove&) = delete;
  backgroundFTSMove& operator=(const backgroundFTSMove&) = delete;
  ~backgroundFTSMove() {
    stop_.Cancel();
    thread_.join();
  }

  // Prints the lines the move left since the last call.
  void Print(std::ostream& out, std::ostream& err) {
    std::lock_guard<std::mutex> lock(mu_);
    out << std::exchange(out_, "");
    err << std::exchange(err_, "");
  }

 private:
  static constexpr base::Duration kStep = 250 * base::kMillisecond;
  static constexpr base::Duration kBetweenSteps = 100 * base::kMillisecond;

  void run(sqlite::Store& store) {
    while (!stop_.Done()) {
      auto done = sqlite::MoveFTSLayoutStep(store, kStep);
      if (!done || *done) {
        finish(done);
        return;
      }
      (void)stop_.Sleep(kBetweenSteps);
    }
  }

  void finish(const base::Result<bool>& done) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done) {
      out_ += "full-text index moved to its new layout\n";
    } else if (!stop_.Done()) {
      err_ += "full-text index move stopped: " + done.error().message() +
              "; the older layout stays in use until the daemon starts again\n";
    }
  }

  base::Context stop_;
  std::mutex mu_;
  std::string out_;     // guarded by mu_
  std::string err_;     // guarded by mu_
  std::thread thread_;  // last: starts once the rest is made
};

// Damage found by the loop: the health row says "error" with the damage
// (once: nothing else is written while it lasts), and the archive is checked
// again on the schedule until it is whole. False when a signal ended the
// wait.
bool waitOutDamage(daemonRun& run, const base::Context& ctx, const std::string& damage,
                   bool recorded, std::ostream& out, std::ostream& err) {
  if (!recorded) {
    (void)noteHealthWrite(run.DataDir, writeDaemonHealth(run.Store, run.StartedAt, "error",
                                                         clibase::scrubErrorText(damage), {}, {}));
  }
  err << "daemon paused: " << damage << "; capture stops until the archive is whole (checked "
      << "again every " << formatDuration(sqlite::kArchiveCheckEvery) << ")\n"
      << std::flush;
  while (ctx.Sleep(sqlite::kArchiveCheckEvery)) {
    auto again = run.Archive.Recheck(ctx);
    if (!again) {
      if (ctx.Done()) return false;
      err << "archive check failed: " << again.error().message() << "\n" << std::flush;
      continue;
    }
    if (again->empty()) {
      out << "daemon resumed: the archive is whole again\n" << std::flush;
      return true;
    }
  }
  return false;
}

// Between two passes: when the data directory took a new machine id (a
// sign-in gave this copy one of its own, since another copy backs up under
// the old one), the passes from here on capture under it, the sources of the
// old id included, and the log says so once.
void followMachineID(capture::Reconciler& reconciler, machine::Watch& watch, std::ostream& out) {
  auto now = watch.Changed();
  if (!now) return;
  const std::string old = reconciler.MachineID;
  reconciler.MachineID = now->ID;
  for (capture::SourceConfig& c : reconciler.Sources)
    if (c.MachineID == old) c.MachineID = now->ID;
  out << fmt::format("machine identity: capture and backup go on as {} (in place of {})\n", now->ID,
                     old)
      << std::flush;
}

// The pass loop, until a signal or the runtime's wait ends it: each pass is
// recorded and reported with the last cloud round that ran beside it (its
// lines kept in `cloud_out` and `cloud_err` until then).
int runPassLoop(daemonRun& run, const daemonStartOptions& options, const DaemonRuntime& runtime,
                std::ostringstream& cloud_out, std::ostringstream& cloud_err, std::ostream& out,
                std::ostream& err) {
  const base::Context ctx = base::Context::Background().WithCancel();
  std::unique_ptr<clibase::SignalCancel> signals;
  std::optional<lockWaitsEndWith> lock_waits;
  if (runtime.HandleSignals) {
    signals = std::make_unique<clibase::SignalCancel>(ctx);
    lock_waits.emplace(ctx);
  }
  // The loop's first writes (the search index's alignment) come before its
  // first pass: it waits for the start check here.
  if (const std::string& damage = run.Start.Await(err); !damage.empty()) {
    if (!waitOutDamage(run, ctx, damage, /*recorded=*/false, out, err)) return clibase::kStatusOK;
  }

  // An older archive's index is moved beside capture, which leaves it
  // aligned; only an index in the current layout is aligned here.
  std::optional<backgroundFTSMove> fts_move;
  if (auto old = sqlite::FTSLayoutIsOld(run.Store); old && *old) {
    out << "moving the full-text index to its new layout in steps beside capture (an archive of "
           "an older release)\n"
        << std::flush;
    fts_move.emplace(run.Store, ctx);
  } else if (auto st = sqlite::EnsureFTSAligned(run.Store); !st) {
    if (ctx.Done()) return clibase::kStatusOK;
    return fail(err, "align search index: " + st.error().message());
  }
  if (ctx.Done()) return clibase::kStatusOK;
  out << fmt::format("daemon watching sources={} mode={} data_dir={} raw_preservation={}\n",
                     run.Sources.Configs.size(), run.Sources.Origin, options.DataDir,
                     options.PreserveRaw ? "enabled" : "disabled");
  for (const capture::SourceConfig& c : run.Sources.Configs)
    out << fmt::format("- {} {}\n", c.SourceType, c.Root);
  out << std::flush;

  auto maintenance = [&] {
    sweepAbandonedPulls(run.DataDir, err);
    runBlobMaintenance(ctx, &run.Store, run.Reconciler.BlobDir, out, err);
  };
  maintenance();
  DaemonPass::Config config;
  config.Store = &run.Store;
  config.DataDir = run.DataDir;
  config.StartedAt = run.StartedAt;
  config.Cloud = std::move(run.Cloud);
  config.BlobMaintenance = maintenance;
  config.Archive = &run.Archive;
  config.CloudBeside = true;
  config.CloudGrace = std::min(
      runtime.CloudGrace, options.Interval > 0 ? options.Interval : capture::kDefaultPollInterval);
  config.CloudOut = &cloud_out;
  config.CloudErr = &cloud_err;
  DaemonPass pass(std::move(config), out, err);
  machine::Watch identity(run.DataDir, run.Reconciler.MachineID);
  // The look comes after the wait, just before the next pass.
  auto wait = [&](const base::Context& c, base::Duration d) -> base::Status {
    base::Status waited = runtime.Wait ? runtime.Wait(c, d) : c.Sleep(d);
    if (waited) followMachineID(run.Reconciler, identity, out);
    return waited;
  };
  for (;;) {
    // Damage ends this run of passes as a signal would, between passes; the
    // loop itself waits it out.
    const base::Context passes = ctx.WithCancel();
    auto on_pass = [&](const capture::ReconcileSummary& summary) {
      if (fts_move) fts_move->Print(out, err);
      pass.Handle(passes, summary);
      if (!pass.damage().empty()) passes.Cancel();
    };
    base::Status ran = run.Reconciler.Run(passes, options.Interval, on_pass, wait);
    if (!pass.damage().empty()) {
      if (ctx.Done()) return clibase::kStatusOK;
      // The pass has recorded it already.
      if (!waitOutDamage(run, ctx, pass.damage(), /*recorded=*/true, out, err))
        return clibase::kStatusOK;
      pass.clearDamage();
      continue;
    }
    if (!ran) {
      const base::Error cause = pass.explainFailure(ctx, ran.error());
      (void)noteHealthWrite(run.DataDir,
                            writeDaemonHealth(run.Store, run.StartedAt, "error",
                                              clibase::scrubErrorText(cause.message()), {}, {}));
      return fail(err, cause.message());
    }
    return clibase::kStatusOK;
  }
}

// Opens the archive under its lock, builds the sources, the reconciler and
// the cloud work, records "running", then runs the one pass or the loop.
int runDaemon(const daemonStartOptions& options, std::ostream& out, std::ostream& err,
              const DaemonRuntime& runtime) {
  if (options.WaitForConfirmation) {
    if (auto st = waitForSourceConfirmationFile(options.DataDir, out, runtime.ConfirmationSleep);
        !st) {
      return fail(err, st.error().message());
    }
  }

  auto lock = lifecycle::tryAcquireArchiveLifecycleLock(options.DataDir);
  if (!lock) return fail(err, lock.error().message());
  if (auto st = lifecycle::requireArchiveDeletionComplete(options.DataDir); !st) {
    return fail(err, st.error().message());
  }
  auto archive = lifecycle::openCLIStore(options.DataDir);
  if (!archive) return fail(err, "open local store: " + archive.error().message());
  sqlite::Store& store = archive->store();
  // Files inside the data directory are named from the resolved path the
  // opener locked, so a relative --data-dir cannot drift from the archive.
  const std::string& dir = archive->dataDir();
  // Writes stop once damage is known, since each could spread it: the loop
  // waits for the check before its first write, and the `--once` pass runs
  // beside it and stops at its verdict. The check is bounded, so a large
  // archive is judged by what it reads in that time.
  sqlite::ArchiveWatch archive_watch(fp::Join(dir, lifecycle::kArchiveFileName));
  const base::Context once_ctx = base::Context::Background().WithCancel();
  startCheck start_check(archive_watch, once_ctx);

  auto identity = machine::LoadOrCreate(dir);
  if (!identity) return fail(err, "machine identity: " + identity.error().message());
  auto sources =
      daemonSourceConfigs(dir, options.CodexDir, options.ClaudeCodeDir, options.DirFlagSet);
  if (!sources) return fail(err, sources.error().message());

  capture::Reconciler reconciler;
  reconciler.Store = &store;
  reconciler.Sources = sources->Configs;
  reconciler.Roots.ConfiguredRoots = sources->Origin == kDaemonSourcesFromFile;
  reconciler.AccountHint = std::string(capture::kDefaultAccountHint);
  reconciler.MachineID = identity->ID;
  reconciler.BlobDir = options.PreserveRaw ? fp::Join(dir, "blobs") : std::string();
  reconciler.Embedder = retrieval::DataDirEmbedder(dir);

  // In the loop the cloud work prints beside capture: its lines are kept
  // here and printed by the pass that records its round.
  std::ostringstream cloud_out, cloud_err;
  DaemonCloudWork cloud;
  if (runtime.CloudWork) {
    cloud = runtime.CloudWork(DaemonSetup{.Store = &store,
                                          .DataDir = dir,
                                          .MachineID = identity->ID,
                                          .MachineLabel = identity->Label,
                                          .Sources = &reconciler.Sources,
                                          .Out = options.Once ? &out : &cloud_out,
                                          .Err = options.Once ? &err : &cloud_err});
  }
  const base::Time started_at = base::Now();
  // A row that cannot be written now (another writer holding the archive
  // past the wait, a full disk) is no reason to stop capturing: every pass
  // writes it again.
  if (auto st = noteHealthWrite(dir, writeDaemonHealth(store, started_at, "running", "", {}, {}));
      !st) {
    err << "daemon health failed: " << st.error().message() << " (" << kHealthRetryWords << ")\n"
        << std::flush;
  }

  daemonRun run{.Store = store,
                .DataDir = dir,
                .Reconciler = reconciler,
                .Sources = *sources,
                .StartedAt = started_at,
                .Cloud = std::move(cloud),
                .Archive = archive_watch,
                .Start = start_check,
                .OnceContext = once_ctx};
  if (options.Once) return runOncePass(run, out, err);
  return runPassLoop(run, options, runtime, cloud_out, cloud_err, out, err);
}

}  // namespace

DaemonRuntime defaultDaemonRuntime() {
  DaemonRuntime runtime;
  runtime.CloudWork = newDaemonCloudWork;
  return runtime;
}

int runDaemonStart(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  return runDaemonStartWith(args, out, err, defaultDaemonRuntime());
}

int runDaemonStartWith(const clibase::Args& args, std::ostream& out, std::ostream& err,
                       const DaemonRuntime& runtime) {
  const std::optional<daemonStartOptions> options = parseDaemonStartOptions(args, err);
  if (!options) return clibase::kStatusUsage;
  return runDaemon(*options, out, err, runtime);
}

}  // namespace strovia::daemon
