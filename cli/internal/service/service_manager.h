// The service manager of the host, as the `daemon service` commands use it:
// the systemd user manager on Linux (service_systemd.h), launchd's
// LaunchAgents on macOS (service_launchd.h).
//
// The commands own what is common (options, the platform words, the
// confirmation and archive deletion); a manager owns what it asks of its
// service manager. Its methods run on the caller's thread and may take the
// service lifecycle lock where their description says so.
#pragma once

#include <ostream>
#include <string_view>

#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_status.h"
#include "core/base/error.h"

namespace strovia::service {

class DaemonServiceManager {
 public:
  virtual ~DaemonServiceManager() = default;

  // The platform word whose definitions this manager installs: "linux" or
  // "macos".
  virtual std::string_view Platform() const = 0;

  // `daemon service install`: installs or updates the definition rendered
  // from `cfg` under the service lifecycle lock, starts it and prints its
  // line on `out`; a failed update rolls back to the previous definition.
  virtual base::Status Install(const daemonServiceConfig& cfg, std::ostream& out) = 0;

  // `daemon service start` / `restart` once `--data-dir` is parsed: under the
  // service lifecycle lock; prints its line on `out`. Its error carries the
  // whole text to print after "daemon service failed: ".
  virtual base::Status Control(std::string_view data_dir, bool restart, std::ostream& out) = 0;

  // The record of `daemon service status`, capture health included. Fails
  // only when the definition's path, the data directory or an existing
  // definition cannot be read.
  virtual base::Result<daemonServiceStatus> Inspect(std::string_view data_dir) = 0;

  // The two service steps of `daemon service uninstall`, which holds the
  // service lifecycle lock around them. Their errors carry the whole text to
  // print after "daemon service failed: ".
  virtual base::Status StopForUninstall() = 0;
  virtual base::Status RemoveDefinition(std::string_view definition_path) = 0;
};

// The manager of this host (ServiceOps::Host), or null on a host that has
// none.
DaemonServiceManager* hostDaemonServiceManager();

}  // namespace strovia::service
