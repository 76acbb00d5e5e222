/*
 * Turns install, start, restart, status and uninstall requests into `systemctl` runs, and parses
 * the text that comes back into linuxSystemdState. Install resolves paths, takes the lifecycle
 * lock, prepares the data directory and records the old unit text and manager state before it
 * stops or writes any unit; a rollback works from that record. A changed unit file needs a reload
 * before enablement and start, and a start counts only once the polling wait has confirmed it.
 * Status merges the file on disk with the manager's answer, and SystemdServiceManager forwards to
 * these functions.
 */
#include "cli/internal/service/service_systemd.h"

#include <fmt/format.h>

#include <optional>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/archive_root.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "cli/internal/service/service_support.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::service {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kSystemctl = "systemctl";
// An owned string, so the unit name can sit directly in the std::vector<std::string> argument
// lists below.
const std::string kUnit(kSystemdUnitName);

// The flag goes in front of the verb: {"stop", kUnit} runs as `systemctl --user stop <unit>`,
// which leaves the verb at index 1 of the arguments.
ServiceCommandResult systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return runDaemonServiceCommand(kSystemctl, args);
}

// Runs one systemctl line and words its failure as "<what>: <detail>".
base::Status systemctlStep(std::vector<std::string> args, std::string_view what) {
  ServiceCommandResult r = systemctl(std::move(args));
  if (!r.Status)
    return base::Fail(base::Errorf("{}: {}", what, commandError(r.Output, r.Status.error())));
  return base::Ok();
}

// "activating" counts as running, so install stops a unit that is still starting before it
// replaces the file, and a rollback starts such a unit again.
bool running(const linuxSystemdState& s) {
  return s.ActiveState == "active" || s.ActiveState == "activating";
}

// A missing key and a value that is not decimal both give 0, which the caller cannot tell from a
// reported 0. The wait relies on it: without a usable MainPID a reading does not confirm.
int64_t decimalOrZero(const std::map<std::string, std::string>& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return 0;
  return base::ParseInt(it->second).value_or(0);
}

std::string valueOf(const std::map<std::string, std::string>& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

}  // namespace

std::map<std::string, std::string> parseSystemdProperties(std::string_view text) {
  std::map<std::string, std::string> props;
  for (std::string_view line : base::Split(text, "\n")) {
    // Trimming applies to the whole line only; blanks around the "=" would stay in the key and the
    // value.
    line = base::TrimSpace(line);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Overwriting is what lets a later key win, where a plain insert would keep the first. For
    // "X=a=b" the cut is at index 1, giving key "X" and value "a=b".
    props.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return props;
}

// `systemctl show` also succeeds for a unit the manager does not know and reports
// LoadState=not-found, so a good result is no proof that the unit exists. Callers have to look at
// the fields.
base::Result<linuxSystemdState> inspectLinuxSystemdState() {
  ServiceCommandResult r =
      systemctl({"show", kUnit, "--property=LoadState", "--property=ActiveState",
                 "--property=SubState", "--property=UnitFileState", "--property=MainPID",
                 "--property=ExecMainStatus", "--no-pager"});
  if (!r.Status) {
    return base::Fail(
        base::Errorf("inspect systemd user unit: {}", commandError(r.Output, r.Status.error())));
  }
  const auto props = parseSystemdProperties(r.Output);
  linuxSystemdState state;
  state.LoadState = valueOf(props, "LoadState");
  state.ActiveState = valueOf(props, "ActiveState");
  state.SubState = valueOf(props, "SubState");
  state.UnitFileState = valueOf(props, "UnitFileState");
  state.MainPID = decimalOrZero(props, "MainPID");
  state.ExecMainStatus = decimalOrZero(props, "ExecMainStatus");
  return state;
}

// Changes only what happens at login. Without `--now`, neither verb starts or stops the daemon, so
// callers do that as a step of their own.
base::Status configureLinuxDaemonEnablement(bool enable) {
  const std::string verb = enable ? "enable" : "disable";
  return systemctlStep({verb, kUnit}, verb + " systemd user unit");
}

// The manager works from its loaded copy of a unit file, so this has to follow each write or
// removal before enable or start can act on the new content.
base::Status reloadLinuxSystemd() {
  return systemctlStep({"daemon-reload"}, "reload systemd user manager");
}

// "start" leaves an active unit alone and succeeds, while "restart" replaces its process. Success
// means only that systemd finished the job; callers follow up with
// waitForLinuxDaemonServiceRunning to learn whether the daemon stays up.
base::Status startLinuxDaemonService(bool restart) {
  const std::string verb = restart ? "restart" : "start";
  return systemctlStep({verb, kUnit}, verb + " systemd user unit");
}

// Keeps the raw command result instead of using systemctlStep, because the output is needed to
// tell an unknown unit from a stop that really failed.
base::Status stopLinuxDaemonService() {
  ServiceCommandResult r = systemctl({"stop", kUnit});
  if (r.Status || linuxSystemdServiceMissing(r.Output, r.Status)) return base::Ok();
  return base::Fail(
      base::Errorf("stop systemd user unit: {}", commandError(r.Output, r.Status.error())));
}

bool linuxSystemdServiceMissing(std::string_view output, const base::Status& status) {
  if (status) return false;
  // The needles are lower case, so the text is lowered once here. Callers that hold only a
  // systemctlStep error pass an empty output, since that error's text already carries the
  // command's detail.
  const std::string text = base::ToLower(std::string(output) + " " + status.error().message());
  // Current systemd words a missing unit file as "Unit file <name> does not
  // exist." (enable, disable); older ones said "No such file or directory".
  for (std::string_view needle :
       {"could not be found", "not-found", "not loaded", "no such file", "does not exist"}) {
    if (base::Contains(text, needle)) return true;
  }
  return false;
}

std::string extractSystemdEnvironment(std::string_view unit_text, std::string_view key) {
  constexpr std::string_view kPrefix = "Environment=";
  for (std::string_view line : base::Split(unit_text, "\n")) {
    line = base::TrimSpace(line);
    // 12 is the length of kPrefix, so a bare `Environment=` gets through and leaves an empty
    // remainder, which the length test below turns away.
    if (line.size() < 12 || !line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    while (rest.starts_with('"')) rest.remove_prefix(1);
    while (rest.ends_with('"')) rest.remove_suffix(1);
    // The byte after the key must be "=", so a longer name does not match: with key
    // "STROVIA_SERVICE", the line for STROVIA_SERVICE_VERSION has "_" at index 15. The size test
    // comes first to keep that index in range.
    if (rest.size() > key.size() && rest.starts_with(key) && rest[key.size()] == '=') {
      return std::string(rest.substr(key.size() + 1));
    }
  }
  return "";
}

base::Status waitForLinuxDaemonServiceRunning() {
  // Shared by both callbacks: the probe stores each reading here, and the deadline message reports
  // the latest one. If an inspection fails, TRY returns before the assignment and the earlier
  // reading stays.
  linuxSystemdState last;
  return waitForServiceState(
      [&]() -> base::Result<ServiceWaitReading> {
        last = TRY(inspectLinuxSystemdState());
        ServiceWaitReading reading;
        // "active" with a MainPID of 0 does not confirm. States such as "activating" or "inactive"
        // are neither confirming nor terminal, so polling goes on.
        reading.Confirming = last.ActiveState == "active" && last.MainPID > 0;
        if (last.ActiveState == "failed") {
          reading.Terminal =
              base::Errorf("systemd user unit failed with status {}", last.ExecMainStatus);
        }
        return reading;
      },
      [&] {
        return base::Errorf(
            "systemd user unit did not reach running state: active={} sub={} pid={}",
            last.ActiveState, last.SubState, last.MainPID);
      });
}

base::Status rollbackLinuxDaemonService(std::string_view unit_path, std::string_view previous,
                                        bool previous_existed,
                                        const linuxSystemdState& previous_state) {
  (void)stopLinuxDaemonService();  // the replacement may not run at all
  // The old text must be on disk and reloaded before enablement and start, or the manager would
  // act on the replacement. TRY ends the sequence at the first failure, leaving the earlier steps
  // in place.
  if (previous_existed) {
    TRY(base::WriteFileAtomic(unit_path, previous));
    TRY(reloadLinuxSystemd());
    // Only the exact text "enabled" is restored as enabled; any other recorded state leads to a
    // disable.
    TRY(configureLinuxDaemonEnablement(previous_state.UnitFileState == "enabled"));
    // A unit that was stopped before the update stays stopped. A plain start is enough, as the
    // replacement was told to stop above.
    if (running(previous_state)) {
      TRY(startLinuxDaemonService(false));
      TRY(waitForLinuxDaemonServiceRunning());
    }
    return base::Ok();
  }
  // Disable runs while the file is still there, because systemctl reads the unit's install section
  // to find the links to remove. A unit the manager does not know counts as disabled already.
  if (auto st = configureLinuxDaemonEnablement(false); !st && !linuxSystemdServiceMissing("", st))
    return st;
  if (auto st = lifecycle::serviceOps().Remove(unit_path);
      !st && !base::Is(st.error(), base::ErrNotExist))
    return st;
  return reloadLinuxSystemd();
}

base::Status installLinuxDaemonService(const daemonServiceConfig& in, std::ostream& out) {
  daemonServiceConfig cfg = withDaemonServiceDefaults(in);
  auto binary = clibase::resolveServicePath(cfg.Binary);
  if (!binary) return base::Fail(base::Wrap(binary.error(), "resolve binary"));
  // Checked before the lock is taken, so a refused binary leaves neither a lock file nor a data
  // directory behind.
  TRY(requireServiceBinary(*binary));
  auto data_dir = clibase::resolveServicePath(cfg.DataDir);
  if (!data_dir) return base::Fail(base::Wrap(data_dir.error(), "resolve data directory"));
  // The resolved paths go back into the configuration because the unit is rendered from it, and
  // the comparison with the installed text depends on them.
  cfg.Binary = *binary;
  cfg.DataDir = *data_dir;

  // The lock lives in this local until the function returns, so a rollback also runs under it.
  auto lock = tryAcquireServiceLifecycleLock();
  if (!lock) return base::Fail(base::Wrap(lock.error(), "lock service lifecycle"));

  // Ownership is validated before the directory's mode is changed or a marker is written, so a
  // refused directory is left as it was.
  TRY(wrapServiceStep(lifecycle::validateArchiveRootForInstall(cfg.DataDir),
                      "validate data directory ownership"));
  TRY(wrapServiceStep(lifecycle::ensurePrivateDirectory(cfg.DataDir), "secure data directory"));
  TRY(wrapServiceStep(lifecycle::ensureArchiveRootMarker(cfg.DataDir),
                      "write archive root marker"));
  TRY(wrapServiceStep(lifecycle::ensurePrivateDirectory(fp::Join(cfg.DataDir, "log")),
                      "create log directory"));

  const std::string unit_path = TRY(resolvedServiceInstallPath("linux"));
  TRY(wrapServiceStep(base::MkdirAll(fp::Dir(unit_path), base::kPrivateDirMode),
                      "create systemd user directory"));
  const std::string unit = renderSystemdUserUnit(cfg);

  // Text and existence are kept apart so that an empty unit file still counts as a previous one.
  // Only a not-found error means a first install; with any other read error there would be nothing
  // to restore from, so install ends here.
  std::string previous;
  bool previous_existed = false;
  if (auto read = base::ReadFile(unit_path)) {
    previous = std::move(*read);
    previous_existed = true;
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return base::Fail(base::Wrap(read.error(), "read existing systemd unit"));
  }
  const std::string previous_version =
      std::string(base::TrimSpace(extractSystemdEnvironment(previous, "STROVIA_SERVICE_VERSION")));

  // Taken before the stop below, so a rollback knows whether the old unit was running and enabled.
  // A unit the manager does not know leaves the defaults, which mean neither.
  linuxSystemdState state;
  if (auto inspected = inspectLinuxSystemdState()) {
    state = std::move(*inspected);
  } else if (!linuxSystemdServiceMissing(inspected.error().message(),
                                         base::Fail(inspected.error()))) {
    return base::Fail(inspected.error());
  }

  if (previous_existed && previous == unit) {
    // The unit on disk is already this one: keep it and whatever runs it.
    TRY(configureLinuxDaemonEnablement(cfg.LaunchAtLogin));
    // Tests for "active" rather than running(), so a unit that is still activating is also waited
    // for.
    if (state.ActiveState != "active") {
      TRY(startLinuxDaemonService(false));
      TRY(wrapServiceStep(waitForLinuxDaemonServiceRunning(), "recover installed daemon"));
    }
    out << fmt::format("daemon service already installed: {} version={} state_preserved=true\n",
                       unit_path, cfg.Version);
    return base::Ok();
  }

  // A failed stop returns without a rollback, since the unit file has not been touched yet.
  if (running(state))
    TRY(wrapServiceStep(stopLinuxDaemonService(), "stop existing daemon before update"));
  // Captures by reference the record made above, which must stay unchanged from here on.
  auto rollback = [&] {
    return rollbackLinuxDaemonService(unit_path, previous, previous_existed, state);
  };
  // The rollback runs while the arguments are evaluated, so the returned message can name both the
  // cause and how the rollback ended.
  if (auto st = base::WriteFileAtomic(unit_path, unit); !st) {
    return base::Fail(serviceRollbackFailure(st.error(), "activate systemd user unit", rollback()));
  }
  if (auto st = reloadLinuxSystemd(); !st) {
    (void)rollback();  // the reload failure is the one to report
    return base::Fail(base::Wrap(st.error(), "reload updated systemd user unit"));
  }
  if (auto st = configureLinuxDaemonEnablement(cfg.LaunchAtLogin); !st) {
    return base::Fail(serviceRollbackFailure(st.error(), "configure updated daemon", rollback()));
  }
  // Start is enough even for an update, because a running predecessor was stopped before the file
  // was replaced.
  if (auto st = startLinuxDaemonService(false); !st) {
    return base::Fail(serviceRollbackFailure(st.error(), "start updated daemon", rollback()));
  }
  if (auto st = waitForLinuxDaemonServiceRunning(); !st) {
    return base::Fail(serviceRollbackFailure(st.error(), "verify installed daemon", rollback()));
  }
  out << fmt::format("daemon service {}: {} version={} previous_version={} launch_at_login={}\n",
                     previous_existed ? "updated" : "installed", unit_path, cfg.Version,
                     previous_version.empty() ? "-" : previous_version, cfg.LaunchAtLogin);
  return base::Ok();
}

base::Status controlLinuxDaemonService(std::string_view data_dir, bool restart, std::ostream& out) {
  const std::string verb = restart ? "restart" : "start";
  auto lock = tryAcquireServiceLifecycleLock();
  if (!lock) return base::Fail(base::Wrap(lock.error(), "lock service lifecycle"));
  // A pending archive deletion blocks the start before the manager is contacted at all.
  TRY(lifecycle::requireArchiveDeletionComplete(data_dir));
  const std::string unit_path = TRY(resolvedServiceInstallPath("linux"));
  if (auto info = base::Stat(unit_path); !info) {
    if (base::Is(info.error(), base::ErrNotExist)) {
      return base::Fail(
          base::NewError("systemd user unit is not installed; run daemon service install"));
    }
    return base::Fail(base::Wrap(info.error(), "inspect systemd user unit"));
  }
  // Picks up a unit file that changed on disk since the manager last loaded it.
  TRY(reloadLinuxSystemd());
  TRY(startLinuxDaemonService(restart));
  if (auto st = waitForLinuxDaemonServiceRunning(); !st) {
    return base::Fail(base::Wrapf(st.error(), "verify {}", verb));
  }
  out << fmt::format("daemon service {}ed: {}\n", verb, kSystemdUnitName);
  return base::Ok();
}

// Takes no lifecycle lock, so it can run during an install and report a state in between.
base::Result<daemonServiceStatus> inspectLinuxDaemonService(std::string_view data_dir) {
  const std::string unit_path = TRY(resolvedServiceInstallPath("linux"));
  const std::string resolved = TRY(clibase::resolveServicePath(data_dir));
  daemonServiceStatus status =
      newDaemonServiceStatus(std::string(kSystemdUnitName), unit_path, resolved);

  // The file alone decides Installed and sets a first guess of "stopped", which the manager's
  // answer below may replace.
  if (auto unit = base::ReadFile(unit_path)) {
    status.Installed = true;
    status.State = "stopped";
    status.Version = extractSystemdEnvironment(*unit, "STROVIA_SERVICE_VERSION");
  } else if (!base::Is(unit.error(), base::ErrNotExist)) {
    return base::Fail(base::Wrap(unit.error(), "read systemd user unit"));
  }

  if (auto state = inspectLinuxSystemdState()) {
    status.Loaded = state->LoadState == "loaded";
    status.LaunchAtLogin = state->UnitFileState == "enabled";
    status.PID = state->MainPID;
    // A zero status leaves LastExitCode as newDaemonServiceStatus set it.
    if (state->ExecMainStatus != 0) status.LastExitCode = state->ExecMainStatus;
    if (state->ActiveState == "active") {
      status.State = "running";
    } else if (state->ActiveState == "failed") {
      status.State = "crashed";
      status.Recoverable = true;
    } else if (state->ActiveState == "activating" || state->ActiveState == "deactivating") {
      status.State = "unknown";
      status.LifecycleError = "systemd user unit is transitioning: " + state->SubState;
    } else if (status.Installed) {
      // Needs the file: an inactive unit without one keeps the initial State.
      status.State = "stopped";
      status.Recoverable = true;
    }
  } else if (status.Installed && !linuxSystemdServiceMissing("", base::Fail(state.error()))) {
    // The manager's failure goes into the record instead of failing the call, so the caller still
    // gets the path, version and capture health.
    status.State = "error";
    status.LifecycleError = state.error().message();
  }

  readCaptureHealth(status);
  return status;
}

// ---- the host's service manager ----

namespace {

// Holds no state of its own; each call reads the file and the manager afresh.
class SystemdServiceManager final : public DaemonServiceManager {
 public:
  std::string_view Platform() const override { return "linux"; }

  base::Status Install(const daemonServiceConfig& cfg, std::ostream& out) override {
    return installLinuxDaemonService(cfg, out);
  }

  base::Status Control(std::string_view data_dir, bool restart, std::ostream& out) override {
    return controlLinuxDaemonService(data_dir, restart, out);
  }

  base::Result<daemonServiceStatus> Inspect(std::string_view data_dir) override {
    return inspectLinuxDaemonService(data_dir);
  }

  base::Status StopForUninstall() override {
    // A manager that cannot be asked has nothing running for us to stop.
    auto state = inspectLinuxSystemdState();
    if (!state || !running(*state)) return base::Ok();
    return wrapServiceStep(stopLinuxDaemonService(), "stop daemon before uninstall");
  }

  // Follows the order of a first install's rollback: disable, remove, reload. A unit or file that
  // is already gone counts as done, so a repeated uninstall gets through.
  base::Status RemoveDefinition(std::string_view unit_path) override {
    if (auto st = configureLinuxDaemonEnablement(false); !st && !linuxSystemdServiceMissing("", st))
      return st;
    if (auto st = lifecycle::serviceOps().Remove(unit_path);
        !st && !base::Is(st.error(), base::ErrNotExist)) {
      return base::Fail(base::Wrap(st.error(), "remove systemd user unit"));
    }
    // The file is gone by now, which is why the message says the service was removed even though
    // the reload failed.
    return wrapServiceStep(reloadLinuxSystemd(), "service removed but systemd reload failed");
  }
};

}  // namespace

// One instance, built on the first call and kept until the program ends; callers get a reference
// and do not own it.
DaemonServiceManager& systemdServiceManager() {
  static SystemdServiceManager manager;
  return manager;
}

}  // namespace strovia::service
