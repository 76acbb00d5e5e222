// Where the service's two rotating logs live and how much they may hold, and
// `daemon service logs`, which shows that (it never reads the logs).
//
//   strovia daemon service logs [--json] [--open] [--data-dir D]
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "cli/internal/clibase/command.h"
#include "core/base/error.h"
#include "core/base/json/record.h"

namespace strovia::service {

inline constexpr std::string_view kServiceLogDirName = "log";
inline constexpr std::string_view kServiceStdoutLogName = "daemon.out.log";
inline constexpr std::string_view kServiceStderrLogName = "daemon.err.log";

// The log layout of a data directory; also the JSON record of `logs --json`.
struct daemonServiceLogs {
  std::string Directory;  // "log" in the resolved data directory
  std::string Stdout;
  std::string Stderr;
  int64_t MaxBytesPerFile = 0;
  int64_t RetainedGenerations = 0;
  // per-file bound x (generations + 1) x 2: both streams, active files
  // included (saturating instead of overflowing).
  int64_t TotalBoundBytes = 0;
};

constexpr auto JsonFields(const daemonServiceLogs*) {
  return std::tuple{
      json::Field{"directory", &daemonServiceLogs::Directory},
      json::Field{"stdout", &daemonServiceLogs::Stdout},
      json::Field{"stderr", &daemonServiceLogs::Stderr},
      json::Field{"maxBytesPerFile", &daemonServiceLogs::MaxBytesPerFile},
      json::Field{"retainedGenerations", &daemonServiceLogs::RetainedGenerations},
      json::Field{"totalBoundBytes", &daemonServiceLogs::TotalBoundBytes},
  };
}

// The layout of `data_dir` (resolved) with the given bounds; the resolution
// error of the data directory is the only failure.
base::Result<daemonServiceLogs> daemonServiceLogPathsWithBounds(std::string_view data_dir,
                                                                int64_t max_bytes,
                                                                int64_t generations);

int runDaemonServiceLogs(const clibase::Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::service
