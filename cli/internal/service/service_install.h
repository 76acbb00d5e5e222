// `daemon service install` and `daemon service start|restart`: the options
// and the dry run, then the hand-over to the host's service manager.
//
//   strovia daemon service install [--dry-run] [--platform linux|macos] [--binary P]
//       [--data-dir D] [--preserve-raw] [--wait-for-source-confirmation]
//       [--launch-at-login=true|false]
//   strovia daemon service start|restart [--data-dir D]
#pragma once

#include <ostream>

#include "cli/internal/clibase/command.h"
#include "cli/internal/service/service_config.h"
#include "core/base/error.h"

namespace strovia::service {

// Hands the configuration to the installer of its platform when the host
// runs that platform: "macOS LaunchAgent install must run on macOS", "Linux
// systemd user service install must run on Linux" (each followed by "; on
// this host use --platform <word>" on a host that has a service manager),
// "real install is unsupported for platform %q". Without --platform the
// platform is the host's own (defaultServicePlatform).
base::Status installDaemonService(const daemonServiceConfig& cfg, std::ostream& out);

int runDaemonServiceInstall(const clibase::Args& args, std::ostream& out, std::ostream& err);

// `start` (restart off) and `restart` (on).
int runDaemonServiceControl(const clibase::Args& args, std::ostream& out, std::ostream& err,
                            bool restart);

}  // namespace strovia::service
