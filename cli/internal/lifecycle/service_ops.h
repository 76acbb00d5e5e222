// The operations through which the service manager reaches the system:
// process-wide replaceable function values whose defaults are the plain
// system operations. Tests replace them (ScopedServiceOps) to fix the home
// directories, answer for the service manager's command-line tools, and let
// the wait loops pass time without sleeping.
//
// Not thread-safe to replace: swap them only while no service command runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/lifecycle/anchored_remove.h"
#include "core/base/error.h"
#include "core/base/process.h"
#include "core/base/time.h"

namespace strovia::lifecycle {

// The operating system whose service manager the commands drive.
enum class ServiceHost { kLinux, kMacOS, kOther };

struct ServiceOps {
  // The host this program runs on (fixed when it is built). Tests of the
  // launchd lifecycle answer kMacOS together with a fake launchctl.
  std::function<ServiceHost()> Host;
  // The home directory that the account database records for the account
  // the process runs as (not $HOME): where the service manager looks for
  // per-user definitions.
  std::function<base::Result<std::string>()> AccountHomeDir;
  // $HOME: the home directory of the archive-deletion checks.
  std::function<base::Result<std::string>()> UserHomeDir;
  // Every home directory the user database lists (all accounts, not only
  // this one), which archive deletion must never remove.
  std::function<base::Result<std::vector<std::string>>()> UserHomes;
  // Runs an outside command with its two output streams collected together.
  std::function<base::CombinedOutput(std::string_view program,
                                     const std::vector<std::string>& args)>
      RunCommand;
  std::function<uid_t()> UserID;
  // The clock and the pause of the wait loops.
  std::function<base::Time()> Now;
  std::function<void(base::Duration)> Pause;
  // The steps of archive deletion that move or remove what was validated.
  std::function<base::Status(std::string_view from, std::string_view to)> Rename;
  std::function<base::Status(std::string_view path)> Remove;
  std::function<base::Status(std::string_view quarantine, const FileIdentity& validated)>
      RemoveArchive;
};

// The system operations.
ServiceOps defaultServiceOps();

// The process's current operations.
const ServiceOps& serviceOps();

// Replaces the operations for its lifetime; unset members keep the
// defaults. Restores the previous set on destruction.
class ScopedServiceOps {
 public:
  explicit ScopedServiceOps(ServiceOps replacement);
  ~ScopedServiceOps();
  ScopedServiceOps(const ScopedServiceOps&) = delete;
  ScopedServiceOps& operator=(const ScopedServiceOps&) = delete;

 private:
  ServiceOps previous_;
};

}  // namespace strovia::lifecycle
