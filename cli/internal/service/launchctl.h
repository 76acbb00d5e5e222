// The launchctl layer of the LaunchAgent lifecycle: what the service
// manager asks of launchd about the one job this program installs, in the
// user's GUI domain, and the plain-text readers of launchctl's output and of
// property lists. Every question is a run of /bin/launchctl (or, to check a
// definition, /usr/bin/plutil) through runDaemonServiceCommand, so tests
// answer through ServiceOps::RunCommand.
//
//   launchctl print     gui/<uid>/<label>        inspect the job
//   launchctl bootstrap gui/<uid> <plist>        load a definition
//   launchctl bootout   gui/<uid>/<label>        unload the job
//   launchctl kickstart [-k] gui/<uid>/<label>   start it (-k: kill and start again)
//   plutil -lint <plist>                         check a definition
//
// Failures quote the command's output through commandError. Everything runs
// on the caller's thread; the waits poll with ServiceOps::Pause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::service {

inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kPlutil = "/usr/bin/plutil";

// "gui/<uid>" (ServiceOps::UserID), and the job in it: "gui/<uid>/<label>".
std::string daemonServiceDomain();
std::string daemonServiceTarget();

// ---- reading launchctl's output ----

// The value of the first line that, trimmed and cut at its first " = ",
// has exactly `key` before it; the value trimmed. "" when there is none.
std::string extractLaunchctlValue(std::string_view output, std::string_view key);
// The first line that is "pid = <digits>" (blanks around allowed).
std::optional<int64_t> launchctlPID(std::string_view output);
// The first line that is "last exit code = <digits>", with an optional
// minus sign; "(never exited)" is no code.
std::optional<int64_t> launchctlLastExitCode(std::string_view output);
// Whether a failed launchctl run says the job is unknown: the output, a
// blank and the error's text, lowered, contain "could not find specified
// service", "could not find service", "service not found" or "no such
// process". False without an error.
bool launchctlServiceMissing(std::string_view output, const base::Status& status);

// ---- reading property lists (text search; entities are not decoded) ----

// After "<key>KEY</key>", the trimmed text between the next "<string>" and
// the next "</string>"; "" when either is missing or they are out of order.
std::string extractPlistString(std::string_view plist, std::string_view key);
// Whether "<key>KEY</key>" is followed, after white space, by "<true/>".
bool plistBool(std::string_view plist, std::string_view key);

// ---- the job ----

// Loaded when launchctl can print it; a missing job is not loaded; any
// other failure is "inspect launchd job: <detail>".
base::Result<bool> daemonServiceLoaded();

struct launchdJobReading {
  bool Running = false;
  std::string Output;  // what launchctl printed (empty for a missing job)
};
// Running when launchd's "state" is "running", or, without a state, when a
// process id above 0 is shown. A missing job is not running; any other
// failure is "inspect launchd job: <detail>".
base::Result<launchdJobReading> daemonServiceRunning();

// Three running readings spanning 2 s within 5 s. A job that is not running
// and shows a non-zero last exit code ends the wait at once: "LaunchAgent
// exited with code <n>: <output>"; the deadline: "LaunchAgent did not reach
// running state: <output>" (the output, or "not running" when empty).
base::Status waitForDaemonServiceRunning();
// Three not-loaded readings spanning 2 s within 5 s; the deadline:
// "LaunchAgent did not finish unloading".
base::Status waitForDaemonServiceUnloaded();

// "load LaunchAgent: <detail>".
base::Status bootstrapDaemonService(std::string_view plist_path);
// Unloads the job and returns once it is gone (a job already gone is no
// error): "unload LaunchAgent: <detail>", or the unload wait's failure.
base::Status bootoutDaemonService();
// "start LaunchAgent: <detail>".
base::Status kickstartDaemonService(bool restart);
// plutil's verdict on a definition: "validate LaunchAgent: <detail>".
base::Status validateLaunchAgent(std::string_view plist_path);

}  // namespace strovia::service
