// `daemon service run`: what the service manager starts. It checks the log
// bounds, optionally waits for the desktop application to confirm the
// sources, holds the shared archive lock for its whole run, opens the two
// rotating logs under log/ in the data directory, writes the "service
// starting" line, sets up crash reporting (crash_report.h), and runs the
// capture daemon (`daemon start`) with the logs as its standard output and
// standard error.
//
//   strovia daemon service run [--data-dir D] [--max-log-bytes N]
//       [--log-generations N] [--service-version V] [--poll-interval 5s]
//       [--preserve-raw] [--wait-for-source-confirmation]
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

#include "cli/internal/clibase/command.h"
#include "cli/internal/crashreport/crash_report.h"

namespace strovia::service {

inline constexpr int64_t kMinServiceLogBytes = 1024;
inline constexpr int64_t kMaxServiceLogGenerations = 20;

// Messages before the logs are open go to `out` and `err`, the process's
// own streams; the daemon's status is the command's.
int runDaemonServiceRun(const clibase::Args& args, std::ostream& out, std::ostream& err);

// The capture daemon's command (`daemon start`, runDaemonStart).
using DaemonMain = std::function<int(const clibase::Args&, std::ostream&, std::ostream&)>;

// Runs the daemon with `daemon_args`, writing into the two logs, and reports
// a non-zero status to crash reporting. A crash (an exception escaping the
// daemon) is reported, flushed within the reporter's limit, and thrown on,
// so that the process ends as it would have without reporting.
int runDaemonServiceStart(const clibase::Args& daemon_args, std::ostream& out_log,
                          std::ostream& err_log, const crashreport::DaemonCrashReporter& reporter,
                          const DaemonMain& daemon);
int runDaemonServiceStart(const clibase::Args& daemon_args, std::ostream& out_log,
                          std::ostream& err_log, const crashreport::DaemonCrashReporter& reporter);

}  // namespace strovia::service
