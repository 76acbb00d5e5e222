#include "cli/internal/cli/service_manager.h"

#include "cli/internal/cli/service_launchd.h"
#include "cli/internal/cli/service_support.h"
#include "cli/internal/cli/service_systemd.h"

namespace strovia::cli {

DaemonServiceManager* hostDaemonServiceManager() {
  switch (currentServiceHost()) {
    case ServiceHost::kLinux:
      return &systemdServiceManager();
    case ServiceHost::kMacOS:
      return &launchdServiceManager();
    case ServiceHost::kOther:
      return nullptr;
  }
  return nullptr;
}

}  // namespace strovia::cli
