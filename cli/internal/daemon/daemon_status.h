// `daemon status`: the capture daemon's health row and the archive's
// capture watermarks for one data directory.
//
//   strovia daemon status [--data-dir D]
//
// Prints "data dir:", the health block (printDaemonHealth), the line of a
// machine id another copy of the data directory backs up under too
// (printMachineIDReplacement), the numbers of tracked and quarantined
// source files, a note when upload consent was never
// recorded, the time of the last import and one line per tracked ("- ") and
// quarantined ("! ") file. Error texts read from the archive are printed
// without any URL query, user information or bearer token they may hold
// (scrubErrorText). Exit status: 0, 1 when the archive cannot be read, 2 on
// a usage error.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/clibase/command.h"
#include "core/base/time.h"
#include "core/store/sqlite/archive_state.h"

namespace strovia::daemon {

// The label of a source type in the per-file lines: the agent's list label,
// as `sources list` shows it (sourceListLabel), else the type itself.
std::string daemonStatusSourceLabel(std::string_view source_type);

// "daemon health: never run" without a row; else the liveness line, the
// last reconcile line (with " quarantined=<n>" when the row's metadata
// counts quarantined files), the upload lines of rows that carry them, the
// artifact backup lines, "cloud heartbeat:" and "last error:" when set.
// With `write_failed` (the daemon's last health write failed, so the row is
// older than the daemon's state) the liveness is "error", and without a row
// the line is "daemon health: error (not recorded)".
void printDaemonHealth(std::ostream& out, bool found, const base::Time& now,
                       const sqlite::DaemonHealth& row, bool write_failed = false);

int runDaemonStatus(const clibase::Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::daemon
