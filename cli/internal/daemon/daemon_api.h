// `daemon api`: serves the local HTTP API for the desktop application and its
// web front end on the loopback interface until SIGINT or SIGTERM.
//
//   strovia daemon api [--data-dir D] [--addr 127.0.0.1:7357] [--app-dir DIR] [--no-auth]
//
// It holds the shared archive lock for its whole run, loads (or creates) the
// API token unless --no-auth (a development mode, which it says on standard
// error at start), and serves the API with the local cloud-session
// resolver and the desktop share manager (share_manager.h). On a signal it stops accepting
// connections and gives requests in progress 2 s; requests still running then end with the process,
// and the archive is closed only once no request can use it any more. Exit status: 0 after a
// signal, 1 on failure, 2 on a usage error.
#pragma once

#include <ostream>

#include "cli/internal/clibase/command.h"

namespace strovia::daemon {

int runDaemonAPI(const clibase::Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::daemon
