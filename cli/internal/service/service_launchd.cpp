/*
 * Installs, rolls back, starts and inspects the capture daemon as a launchd job, and provides the
 * stop and remove steps of an uninstall through DaemonServiceManager. An install stages and checks
 * the new definition first, then unloads the old job, renames the staged file into place, loads it
 * and waits for it to run. Once the rename is done, a failure goes through rollbackDaemonService
 * with the old bytes kept in memory. Install and control hold the service lifecycle lock until
 * they return, while inspection takes no lock.
 */
#include "cli/internal/service/service_launchd.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/archive_root.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "cli/internal/service/launchctl.h"
#include "cli/internal/service/service_logs.h"
#include "cli/internal/service/service_support.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::service {

namespace fp = base::filepath;

namespace {

// Removes the staged definition whatever way the install ends; after the
// rename there is nothing left to remove.
class StagedFile {
 public:
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  ~StagedFile() { (void)::unlink(path_.c_str()); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that is already gone counts as success, so a rollback or an uninstall can be repeated;
// other removal errors are passed on.
base::Status removeIfPresent(std::string_view path) {
  auto st = lifecycle::serviceOps().Remove(path);
  if (!st && !base::Is(st.error(), base::ErrNotExist)) return st;
  return base::Ok();
}

// The installed definition matches what would be rendered now: make sure
// launchd has it and it runs, without touching the file.
base::Status recoverInstalled(const std::string& install_path) {
  // Loading comes first because launchd can only kickstart a job it knows. A definition with
  // RunAtLoad may already run after the bootstrap, and the second query then skips a needless
  // kickstart -k that would kill it.
  if (!TRY(daemonServiceLoaded())) TRY(bootstrapDaemonService(install_path));
  if (!TRY(daemonServiceRunning()).Running) TRY(kickstartDaemonService(/*restart=*/true));
  return wrapServiceStep(waitForDaemonServiceRunning(), "recover installed daemon");
}

}  // namespace

base::Status installMacOSDaemonService(const daemonServiceConfig& in, std::ostream& out) {
  daemonServiceConfig cfg = withDaemonServiceDefaults(in);
  auto binary = clibase::resolveServicePath(cfg.Binary);
  if (!binary) return base::Fail(base::Wrap(binary.error(), "resolve binary"));
  TRY(requireServiceBinary(*binary));
  auto data_dir = clibase::resolveServicePath(cfg.DataDir);
  if (!data_dir) return base::Fail(base::Wrap(data_dir.error(), "resolve data directory"));
  cfg.Binary = *binary;
  cfg.DataDir = *data_dir;

  // Held until the function returns, so the rollback runs under it too; rollbackDaemonService
  // takes no lock of its own.
  auto lock = tryAcquireServiceLifecycleLock();
  if (!lock) return base::Fail(base::Wrap(lock.error(), "lock service lifecycle"));
  const std::string plist = TRY(renderDaemonService(cfg));

  // Ownership is checked before anything is created or marked: writing the marker first would make
  // a stranger's directory look like an archive root.
  TRY(wrapServiceStep(lifecycle::validateArchiveRootForInstall(cfg.DataDir),
                      "validate data directory ownership"));
  TRY(wrapServiceStep(lifecycle::ensurePrivateDirectory(cfg.DataDir), "secure data directory"));
  TRY(wrapServiceStep(lifecycle::ensureArchiveRootMarker(cfg.DataDir),
                      "write archive root marker"));
  TRY(wrapServiceStep(lifecycle::ensurePrivateDirectory(fp::Join(cfg.DataDir, kServiceLogDirName)),
                      "create log directory"));

  const std::string install_path = TRY(resolvedServiceInstallPath("macos"));
  TRY(wrapServiceStep(base::MkdirAll(fp::Dir(install_path), base::kPrivateDirMode),
                      "create LaunchAgents directory"));
  auto staged_path = stageServiceFile(install_path, plist);
  if (!staged_path) return base::Fail(base::Wrap(staged_path.error(), "stage LaunchAgent"));
  const StagedFile staged(std::move(*staged_path));
  TRY(validateLaunchAgent(staged.path()));

  std::string previous;
  bool previous_existed = false;
  // Only a missing file means a first install. Any other read error ends the install here, because
  // without the old bytes a later failure could not be rolled back.
  if (auto read = base::ReadFile(install_path)) {
    previous = std::move(*read);
    previous_existed = true;
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return base::Fail(base::Wrap(read.error(), "read existing LaunchAgent"));
  }

  if (previous_existed && previous == plist) {
    TRY(recoverInstalled(install_path));
    out << fmt::format("daemon service already installed: {} version={} state_preserved=true\n",
                       install_path, cfg.Version);
    return base::Ok();
  }

  const std::string previous_version(
      base::TrimSpace(extractPlistString(previous, "STROVIA_SERVICE_VERSION")));
  // Asked before the bootout, since afterwards launchd can no longer tell whether there was a job
  // to restore.
  const bool was_loaded = TRY(daemonServiceLoaded());
  if (was_loaded)
    TRY(wrapServiceStep(bootoutDaemonService(), "stop existing daemon before update"));

  if (auto st = lifecycle::serviceOps().Rename(staged.path(), install_path); !st) {
    // The old file is untouched: put its job back as it was.
    if (was_loaded) (void)bootstrapDaemonService(install_path);
    return base::Fail(base::Wrap(st.error(), "activate LaunchAgent"));
  }
  auto rollback = [&] {
    return rollbackDaemonService(install_path, previous, previous_existed, was_loaded);
  };
  // From here the install path holds the new definition, so each failure returned below calls
  // rollback() and reports both its own error and the outcome of the rollback.
  if (auto st = bootstrapDaemonService(install_path); !st) {
    return base::Fail(serviceRollbackFailure(st.error(), "start updated daemon", rollback()));
  }
  if (!cfg.LaunchAtLogin) {
    // Without RunAtLoad launchd leaves the job stopped after loading it.
    if (auto st = kickstartDaemonService(/*restart=*/false); !st) {
      // A failed kickstart is forgiven when the job runs anyway; if the state cannot be read
      // either, it counts as not running and the install is undone.
      auto state = daemonServiceRunning();
      if (!state || !state->Running) {
        return base::Fail(serviceRollbackFailure(st.error(), "start installed daemon", rollback()));
      }
    }
  }
  if (auto st = waitForDaemonServiceRunning(); !st) {
    return base::Fail(serviceRollbackFailure(st.error(), "verify installed daemon", rollback()));
  }
  out << fmt::format("daemon service {}: {} version={} previous_version={} launch_at_login={}\n",
                     previous_existed ? "updated" : "installed", install_path, cfg.Version,
                     previous_version.empty() ? "-" : previous_version, cfg.LaunchAtLogin);
  return base::Ok();
}

base::Status rollbackDaemonService(std::string_view install_path, std::string_view previous,
                                   bool previous_existed, bool was_loaded) {
  // The new job has to be gone before the old file returns, or launchd would keep running a
  // definition that no longer matches the file. This also runs when the new job never loaded.
  TRY(wrapServiceStep(bootoutDaemonService(), "stop failed replacement before rollback"));
  if (!previous_existed) return removeIfPresent(install_path);
  TRY(base::WriteFileAtomic(install_path, previous));
  if (!was_loaded) return base::Ok();
  TRY(bootstrapDaemonService(install_path));
  // The choice follows the restored definition, not the failed one: an old job without RunAtLoad
  // stays stopped after loading and needs a kickstart even if the replacement would have started
  // by itself.
  if (!plistBool(previous, "RunAtLoad")) TRY(kickstartDaemonService(/*restart=*/false));
  return waitForDaemonServiceRunning();
}

base::Status controlMacOSDaemonService(std::string_view data_dir, bool restart, std::ostream& out) {
  const std::string verb = restart ? "restart" : "start";
  auto lock = tryAcquireServiceLifecycleLock();
  if (!lock) return base::Fail(base::Wrap(lock.error(), "lock service lifecycle"));
  // A half-finished archive deletion blocks the start before launchd is asked anything, so the
  // daemon cannot open a data directory that is being removed.
  TRY(lifecycle::requireArchiveDeletionComplete(data_dir));
  const std::string install_path = TRY(resolvedServiceInstallPath("macos"));
  if (auto info = base::Stat(install_path); !info) {
    if (base::Is(info.error(), base::ErrNotExist)) {
      return base::Fail(base::NewError("LaunchAgent is not installed; run daemon service install"));
    }
    return base::Fail(base::Wrap(info.error(), "inspect LaunchAgent"));
  }
  // Kickstart follows even a fresh load, which covers definitions without RunAtLoad; restart=true
  // replaces a running process and restart=false does not.
  if (!TRY(daemonServiceLoaded())) TRY(bootstrapDaemonService(install_path));
  TRY(kickstartDaemonService(restart));
  // The same words for start and restart.
  if (auto st = waitForDaemonServiceRunning(); !st)
    return base::Fail(base::Wrap(st.error(), "verify restart"));
  out << fmt::format("daemon service {}ed: {}\n", verb, kDaemonServiceLabel);
  return base::Ok();
}

base::Result<daemonServiceStatus> inspectMacOSDaemonService(std::string_view data_dir) {
  const std::string install_path = TRY(resolvedServiceInstallPath("macos"));
  const std::string resolved = TRY(clibase::resolveServicePath(data_dir));
  daemonServiceStatus status =
      newDaemonServiceStatus(std::string(kDaemonServiceLabel), install_path, resolved);

  if (auto plist = base::ReadFile(install_path)) {
    status.Installed = true;
    status.State = "stopped";
    status.LaunchAtLogin = plistBool(*plist, "RunAtLoad");
    status.Version = extractPlistString(*plist, "STROVIA_SERVICE_VERSION");
  } else if (!base::Is(plist.error(), base::ErrNotExist)) {
    return base::Fail(base::Wrap(plist.error(), "read LaunchAgent"));
  }

  // A failed print is not returned as an error: it becomes part of the record, so status can still
  // describe a broken service.
  ServiceCommandResult job = runDaemonServiceCommand(kLaunchctl, {"print", daemonServiceTarget()});
  if (job.Status) {
    status.Loaded = true;
    const std::string state = extractLaunchctlValue(job.Output, "state");
    if (state == "running") {
      status.State = "running";
    } else if (!state.empty()) {
      status.State = "stopped";
      status.Recoverable = true;
    } else {
      status.State = "unknown";
      status.LifecycleError = "launchd job is loaded but its state format was not recognized";
    }
    if (auto pid = launchctlPID(job.Output)) status.PID = *pid;
    if (auto code = launchctlLastExitCode(job.Output)) {
      status.LastExitCode = *code;
      // launchd can still report an old exit code for a running job, so a nonzero code means
      // crashed only while the job is not running: code 1 with state running stays running.
      if (*code != 0 && status.State != "running") {
        status.State = "crashed";
        status.Recoverable = true;
      }
    }
  } else if (status.Installed) {
    // Installed but not loaded can be repaired by a restart. The state stays stopped when
    // launchctl says the job is unknown, and turns to error for any other failure.
    status.Recoverable = true;
    if (!launchctlServiceMissing(job.Output, job.Status)) {
      status.State = "error";
      status.LifecycleError = commandError(job.Output, job.Status.error());
    }
  }

  readCaptureHealth(status);
  return status;
}

// ---- the host's service manager ----

namespace {

class LaunchdServiceManager final : public DaemonServiceManager {
 public:
  std::string_view Platform() const override { return "macos"; }

  base::Status Install(const daemonServiceConfig& cfg, std::ostream& out) override {
    return installMacOSDaemonService(cfg, out);
  }

  base::Status Control(std::string_view data_dir, bool restart, std::ostream& out) override {
    return controlMacOSDaemonService(data_dir, restart, out);
  }

  base::Result<daemonServiceStatus> Inspect(std::string_view data_dir) override {
    return inspectMacOSDaemonService(data_dir);
  }

  // A job launchd does not have counts as stopped, which lets an uninstall be run again; an error
  // from the query itself is returned instead of being taken for not loaded.
  base::Status StopForUninstall() override {
    if (!TRY(daemonServiceLoaded())) return base::Ok();
    return wrapServiceStep(bootoutDaemonService(), "stop daemon before uninstall");
  }

  base::Status RemoveDefinition(std::string_view plist_path) override {
    return wrapServiceStep(removeIfPresent(plist_path), "remove LaunchAgent");
  }
};

}  // namespace

DaemonServiceManager& launchdServiceManager() {
  static LaunchdServiceManager manager;
  return manager;
}

}  // namespace strovia::service
