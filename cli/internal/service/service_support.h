// What every service manager shares: the outside-command runner and its
// error text, the staging of service definitions, the install path of a
// definition, the service lifecycle lock, and the wait that confirms a state
// of the service manager. Everything goes through the replaceable operations
// of service_ops.h. A definition written without a check in between goes
// through base::WriteFileAtomic (private mode, flushed with its directory).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/lifecycle/service_ops.h"
#include "core/base/error.h"
#include "core/base/lock.h"
#include "core/base/time.h"

namespace strovia::service {

// The operating system this program runs on (ServiceOps::Host), which
// decides which service manager's definitions it may install and control.
lifecycle::ServiceHost currentServiceHost();

// ---- outside commands ----

struct ServiceCommandResult {
  std::string Output;   // standard output and standard error together, trimmed
  base::Status Status;  // the start failure or the non-zero exit
};

// Runs the program (found on PATH when the name has no "/"), waits, no time
// limit.
ServiceCommandResult runDaemonServiceCommand(std::string_view program,
                                             const std::vector<std::string>& args);

// The detail text of a failed command: the trimmed output, cut to its first
// 500 bytes followed by "..." when longer, or the error's own text when the
// output is empty.
std::string commandError(std::string_view output, const base::Error& err);

// ---- steps shared by the installers ----

// The binary a definition runs must be a regular file (links followed) with
// an execute bit: "inspect binary <path>: <error>" or "binary <path> must be
// a regular executable file".
base::Status requireServiceBinary(const std::string& binary);

// "<step>: <cause>; previous service restored", or "<step>: <cause>;
// rollback also failed: <rollback error>" when the rollback failed too;
// unwraps to the cause.
base::Error serviceRollbackFailure(const base::Error& cause, std::string_view step,
                                   const base::Status& rollback);

// The status with its error wrapped as "<context>: <error>".
base::Status wrapServiceStep(base::Status st, std::string_view context);

// ---- service definition files ----

// A new private (0600) file beside the target, named "." + base name + "." +
// a random suffix, created exclusively, holding the bytes, flushed. On any
// failure the new file is removed again. Returns its path.
base::Result<std::string> stageServiceFile(std::string_view target, std::string_view bytes);

// The account's home directory (ServiceOps::AccountHomeDir); a blank one
// fails with "current account has no home directory".
base::Result<std::string> currentAccountHomeDir();

// Where a platform's definition is installed: "linux" ->
// <home>/.config/systemd/user/strovia-daemon.service, "macos" ->
// <home>/Library/LaunchAgents/<label>.plist. Other platforms fail with
// "unsupported service platform %q" before the home is looked up; a failing
// home lookup gives "resolve home directory: ...".
base::Result<std::string> resolvedServiceInstallPath(std::string_view platform);

// The canonical account home joined with "." + the service label; the home
// must be the same file before and after its links are resolved.
base::Result<std::string> serviceLifecycleLockBase();

// The exclusive, non-blocking service lifecycle lock (the base above +
// ".service-lifecycle.lock"); held by install, start, restart and uninstall
// for their whole run. Busy: "service lifecycle is in use by another Strovia
// process".
base::Result<base::FileLock> tryAcquireServiceLifecycleLock();

// ---- waiting for the service manager ----

inline constexpr base::Duration kServiceWaitDeadline = 5 * base::kSecond;
inline constexpr base::Duration kServiceWaitPause = 100 * base::kMillisecond;
inline constexpr int kServiceWaitConfirmations = 3;
inline constexpr base::Duration kServiceWaitSpan = 2 * base::kSecond;

// One reading of the service manager during a wait.
struct ServiceWaitReading {
  bool Confirming = false;
  // Ends the wait at once with this error (a job that exited or failed).
  std::optional<base::Error> Terminal;
};

// Reads every 100 ms (ServiceOps::Pause) for at most 5 s (ServiceOps::Now)
// and succeeds after 3 consecutive confirming readings of which the first
// was at least 2 s before the last. A failed read ends the wait with its
// error; at the deadline the wait fails with `timeout()`, which may describe
// the last reading.
base::Status waitForServiceState(const std::function<base::Result<ServiceWaitReading>()>& read,
                                 const std::function<base::Error()>& timeout);

}  // namespace strovia::service
