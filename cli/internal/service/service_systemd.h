// The capture daemon as a unit of the systemd user manager: install and
// update with rollback, start and restart, stop, the state for `daemon
// service status`, and the operations uninstall uses. Every operation runs
// `systemctl --user ...` (found on PATH) through runDaemonServiceCommand;
// nothing here addresses the system-wide manager.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_manager.h"
#include "cli/internal/service/service_status.h"
#include "core/base/error.h"

namespace strovia::service {

// The unit's state as the user manager reports it; empty texts and zeros
// when not reported (or, for the numbers, not decimal).
struct linuxSystemdState {
  std::string LoadState;    // "loaded" when the manager has the unit
  std::string ActiveState;  // "active", "activating", "deactivating", "failed", ...
  std::string SubState;
  std::string UnitFileState;  // "enabled" when it starts at login
  int64_t MainPID = 0;
  int64_t ExecMainStatus = 0;
};

// "systemctl" "--user" "show" <unit> with the six properties: failure
// "inspect systemd user unit: <detail>".
base::Result<linuxSystemdState> inspectLinuxSystemdState();

// "enable"/"disable": "<enable|disable> systemd user unit: <detail>".
base::Status configureLinuxDaemonEnablement(bool enable);
// "daemon-reload": "reload systemd user manager: <detail>".
base::Status reloadLinuxSystemd();
// "start"/"restart": "<start|restart> systemd user unit: <detail>".
base::Status startLinuxDaemonService(bool restart);
// "stop": "stop systemd user unit: <detail>"; a unit the manager does not
// know counts as stopped.
base::Status stopLinuxDaemonService();

// Whether a failed command says the unit is unknown: the output, a space
// and the error's text, lowered, contain "could not be found", "not-found",
// "not loaded", "no such file" or "does not exist". False without an error.
bool linuxSystemdServiceMissing(std::string_view output, const base::Status& status);

// Lines cut at their first "=" after trimming; lines without one skipped;
// a later key wins.
std::map<std::string, std::string> parseSystemdProperties(std::string_view text);

// The verbatim value of the first `Environment=` line (trimmed, at least 12
// bytes) whose remainder, stripped of double quotes at both ends, starts
// with `key` + "="; "" when none.
std::string extractSystemdEnvironment(std::string_view unit_text, std::string_view key);

// Three consecutive readings of "active" with a process, spanning at least
// 2 s, within 5 s. "failed" ends the wait at once: "systemd user unit failed
// with status <n>"; the deadline: "systemd user unit did not reach running
// state: active=<a> sub=<s> pid=<p>".
base::Status waitForLinuxDaemonServiceRunning();

// Puts the previous unit (file, enablement, running state) back after a
// failed update, or removes a first install's unit again. The first failure
// that counts is returned.
base::Status rollbackLinuxDaemonService(std::string_view unit_path, std::string_view previous,
                                        bool previous_existed,
                                        const linuxSystemdState& previous_state);

// `daemon service install --platform linux`: prints "daemon service
// installed|updated: ..." or "daemon service already installed: ...
// state_preserved=true" on `out`.
base::Status installLinuxDaemonService(const daemonServiceConfig& cfg, std::ostream& out);

// `daemon service start` / `restart` on Linux: prints "daemon service
// started|restarted: <unit>" on `out`.
base::Status controlLinuxDaemonService(std::string_view data_dir, bool restart, std::ostream& out);

// The Linux status record, capture health included.
base::Result<daemonServiceStatus> inspectLinuxDaemonService(std::string_view data_dir);

// The systemd user manager as the host's service manager.
DaemonServiceManager& systemdServiceManager();

}  // namespace strovia::service
