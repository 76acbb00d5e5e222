/*
 * Picks the service manager for the current host; callers must check for null and must not delete
 * the result.
 */
#include "cli/internal/service/service_manager.h"

#include "cli/internal/service/service_launchd.h"
#include "cli/internal/service/service_support.h"
#include "cli/internal/service/service_systemd.h"

namespace strovia::service {

DaemonServiceManager* hostDaemonServiceManager() {
  switch (currentServiceHost()) {
    case lifecycle::ServiceHost::kLinux:
      return &systemdServiceManager();
    case lifecycle::ServiceHost::kMacOS:
      return &launchdServiceManager();
    case lifecycle::ServiceHost::kOther:
      return nullptr;
  }
  // Reached for a value no case names; without it control would run off the end.
  return nullptr;
}

}  // namespace strovia::service
