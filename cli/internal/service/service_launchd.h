// The capture daemon as a LaunchAgent in the user's launchd GUI domain:
// install and update with rollback, start and restart, the status record,
// and the service steps of uninstall. launchd is reached only through the
// launchctl layer (launchctl.h); the definition is the property list of
// renderLaunchAgent, installed at ~/Library/LaunchAgents/<label>.plist of the
// account's home.
//
// An update always passes through "unloaded": the old job is unloaded and
// confirmed gone before the new file is moved into place and loaded; a
// failure after that puts the previous definition back (loaded and running
// again when it was loaded before), or removes a first install's file.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_manager.h"
#include "cli/internal/service/service_status.h"
#include "core/base/error.h"

namespace strovia::service {

// `daemon service install --platform macos`: under the service lifecycle
// lock, checks the binary and the data directory, stages the rendered
// property list beside the install path and has plutil check it (a
// rejected definition changes nothing), then either recovers an identical
// installed definition without rewriting it ("daemon service already
// installed: <path> version=<v> state_preserved=true") or replaces the old
// one ("daemon service installed|updated: <path> version=<v>
// previous_version=<v|-> launch_at_login=<bool>"). Lines go to `out`.
base::Status installMacOSDaemonService(const daemonServiceConfig& cfg, std::ostream& out);

// Unloads the failed replacement, then writes the previous bytes back and,
// when the job was loaded before, loads it, starts it unless it starts at
// load, and waits for it to run; without a previous file, removes the
// install path. "stop failed replacement before rollback: ..." when the
// replacement cannot be unloaded (nothing else is tried then).
base::Status rollbackDaemonService(std::string_view install_path, std::string_view previous,
                                   bool previous_existed, bool was_loaded);

// `daemon service start` / `restart` on macOS: under the service lifecycle
// lock, loads the installed definition when launchd does not have it,
// kickstarts it (-k for restart) and waits for it to run. Prints
// "daemon service started|restarted: <label>" on `out`.
base::Status controlMacOSDaemonService(std::string_view data_dir, bool restart, std::ostream& out);

// The status record from the property list and launchctl's view of the job,
// capture health included. Fails only when the install path or the data
// directory cannot be resolved or an existing property list cannot be read.
base::Result<daemonServiceStatus> inspectMacOSDaemonService(std::string_view data_dir);

// launchd as the host's service manager.
DaemonServiceManager& launchdServiceManager();

}  // namespace strovia::service
