// `daemon service status`: whether the capture service is installed, loaded
// and running, whether a restart is the advised recovery, which version and
// log bounds it uses, and how healthy capture is according to the archive's
// daemon-health row. The host's service manager fills the lifecycle part of
// the record; readCaptureHealth completes it. Takes no service lifecycle
// lock; reading the health holds the shared archive lock for a moment.
//
//   strovia daemon service status [--json] [--data-dir D]
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "cli/internal/clibase/command.h"
#include "core/base/error.h"
#include "core/base/json/record.h"

namespace strovia::service {

// The status record; its JSON keys in this order.
struct daemonServiceStatus {
  std::string Label;  // the launchd label, or the unit name on Linux
  bool Installed = false;
  bool Loaded = false;
  // "uninstalled", "stopped", "running", "crashed", "unknown" or "error".
  std::string State = "uninstalled";
  bool Recoverable = false;
  int64_t PID = 0;                      // left out when 0
  std::optional<int64_t> LastExitCode;  // left out when not reported
  bool LaunchAtLogin = false;
  std::string Version;                      // left out when empty
  std::string PlistPath;                    // the definition file, on every platform
  std::string DataDir;                      // resolved
  std::map<std::string, std::string> Logs;  // "stdout" and "stderr": the active logs
  int64_t LogMaxBytes = 0;                  // the default bounds, not the installed ones
  int64_t LogGenerations = 0;
  std::string CaptureState = "never_run";  // "never_run", "unknown" or the daemon's liveness
  std::string LastHeartbeat;               // RFC 3339, whole seconds; left out when empty
  std::string LastCaptureError;            // left out when empty
  std::string LifecycleError;              // left out when empty
};

constexpr auto JsonFields(const daemonServiceStatus*) {
  return std::tuple{
      json::Field{"label", &daemonServiceStatus::Label},
      json::Field{"installed", &daemonServiceStatus::Installed},
      json::Field{"loaded", &daemonServiceStatus::Loaded},
      json::Field{"state", &daemonServiceStatus::State},
      json::Field{"recoverable", &daemonServiceStatus::Recoverable},
      json::Field{"pid", &daemonServiceStatus::PID, json::kOmitEmpty},
      json::Field{"lastExitCode", &daemonServiceStatus::LastExitCode, json::kOmitEmpty},
      json::Field{"launchAtLogin", &daemonServiceStatus::LaunchAtLogin},
      json::Field{"version", &daemonServiceStatus::Version, json::kOmitEmpty},
      json::Field{"plistPath", &daemonServiceStatus::PlistPath},
      json::Field{"dataDir", &daemonServiceStatus::DataDir},
      json::Field{"logs", &daemonServiceStatus::Logs},
      json::Field{"logMaxBytes", &daemonServiceStatus::LogMaxBytes},
      json::Field{"logGenerations", &daemonServiceStatus::LogGenerations},
      json::Field{"captureState", &daemonServiceStatus::CaptureState},
      json::Field{"lastHeartbeat", &daemonServiceStatus::LastHeartbeat, json::kOmitEmpty},
      json::Field{"lastCaptureError", &daemonServiceStatus::LastCaptureError, json::kOmitEmpty},
      json::Field{"lifecycleError", &daemonServiceStatus::LifecycleError, json::kOmitEmpty},
  };
}

// The record every inspector starts from: the label, the definition's path,
// the resolved data directory with its two active logs and the default log
// bounds; uninstalled, nothing loaded, capture never run.
daemonServiceStatus newDaemonServiceStatus(std::string label, std::string definition_path,
                                           std::string data_dir);

// Fills CaptureState, LastHeartbeat and LastCaptureError from the archive in
// status.DataDir: nothing changes without a "strovia.db"; a file that cannot
// be examined, an archive that cannot be opened (its lock included) or a row
// that cannot be read gives "unknown" with the reason; a row gives its
// liveness, its heartbeat time and its last error.
void readCaptureHealth(daemonServiceStatus& status);

// The host service manager's record with the capture health filled in.
base::Result<daemonServiceStatus> inspectDaemonService(std::string_view data_dir);

// The text form: the lifecycle line, the capture-health line, then the
// capture error, lifecycle error and recovery lines when they apply.
void printDaemonServiceStatus(std::ostream& out, const daemonServiceStatus& status);

int runDaemonServiceStatus(const clibase::Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::service
