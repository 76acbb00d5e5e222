// The route table of the local API. One line per route: method, pattern,
// handler, request-body limit (kNoBody for routes that never read one). Every
// route needs authentication unless the server's AuthDisabled is set.
#include "cli/internal/api/backup_restore.h"
#include "cli/internal/api/dashboard.h"
#include "cli/internal/api/event_stream.h"
#include "cli/internal/api/local_machines.h"
#include "cli/internal/api/redactions.h"
#include "cli/internal/api/restore_route.h"
#include "cli/internal/api/search.h"
#include "cli/internal/api/server.h"
#include "cli/internal/api/sessions.h"
#include "cli/internal/api/settings.h"
#include "cli/internal/api/shares.h"
#include "cli/internal/api/storage_optimization.h"
#include "cli/internal/api/sync_boundary.h"
#include "cli/internal/apiserve/reply.h"

namespace strovia::api {

using apiserve::kBodyLimit256KiB;
using apiserve::kBodyLimit32MiB;
using apiserve::kBodyLimit64KiB;
using apiserve::kBodyLimit8KiB;
using apiserve::kNoBody;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::Route;

using apiserve::writeJSON;

std::vector<Route> routeTable() {
  return {
      {"GET", "/api/health", handleHealth, kNoBody},
      {"GET", "/api/sources", handleSources, kNoBody},
      {"GET", "/api/dashboard", handleDashboard, kNoBody},
      {"GET", "/api/sessions", handleSessions, kNoBody},
      {"GET", "/api/sessions/{id}", handleSessionDetail, kNoBody},
      {"POST", "/api/shares/preview", handleSharePreview, kBodyLimit32MiB},
      {"POST", "/api/shares/publish", handleSharePublish, kBodyLimit32MiB},
      {"GET", "/api/shares", handleShareList, kNoBody},
      {"POST", "/api/shares/{slug}/revoke", handleShareRevoke, kNoBody},
      {"POST", "/api/redactions/{id}/acknowledge", handleAcknowledgeRedaction, kNoBody},
      {"GET", "/api/search", handleSearch, kNoBody},
      {"GET", "/api/settings", handleSettings, kNoBody},
      {"POST", "/api/settings/device", handleRenameDevice, kBodyLimit8KiB},
      {"GET", "/api/settings/sources", handleSettingsSources, kNoBody},
      {"GET", "/api/sync/review", handleSyncBoundaryReview, kNoBody},
      {"POST", "/api/sync/enable", handleSyncBoundaryEnable, kBodyLimit64KiB},
      {"POST", "/api/sync/disable", handleSyncBoundaryDisable, kBodyLimit8KiB},
      {"POST", "/api/sync/exclusions", handleSyncBoundaryExclusions, kBodyLimit64KiB},
      {"GET", "/api/local-machines", handleLocalMachines, kNoBody},
      {"POST", "/api/local-machines", handleLocalMachines, kBodyLimit256KiB},
      {"GET", "/api/backup-restore", handleBackupRestore, kNoBody},
      {"POST", "/api/backup-restore", handleRestore, kBodyLimit64KiB},
      {"GET", "/api/storage-optimization", handleStorageOptimization, kNoBody},
      {"POST", "/api/storage-optimization/configure", handleConfigureStorageOptimization,
       kBodyLimit64KiB},
      {"POST", "/api/storage-optimization/apply", handleApplyStorageOptimization, kNoBody},
      {"POST", "/api/storage-optimization/sessions/{id}/restore", handleRestoreOptimizedSession,
       kBodyLimit64KiB},
      {"GET", "/api/events", handleEvents, kNoBody},
  };
}

// Liveness only: it reads nothing, so that a damaged or foreign archive
// still shows the desktop application a running API, whose dashboard carries
// the damage the daemon recorded.
void handleHealth(const Server&, Request&, ResponseWriter& w) {
  writeJSON(w, 200, healthResponse{"ok"});
}

}  // namespace strovia::api
