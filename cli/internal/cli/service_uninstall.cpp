#include "cli/internal/cli/service_uninstall.h"

#include <optional>

#include "cli/internal/cli/archive_delete.h"
#include "cli/internal/cli/datadir.h"
#include "cli/internal/cli/flagset.h"
#include "cli/internal/cli/lifecycle_lock.h"
#include "cli/internal/cli/service_config.h"
#include "cli/internal/cli/service_manager.h"
#include "cli/internal/cli/service_support.h"
#include "core/base/text.h"

namespace strovia::cli {

int runDaemonServiceUninstall(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = newFlagSet("daemon service uninstall", err);
  std::string platform, data_dir, confirmation;
  bool dry_run = false, delete_archive = false;
  fs->StringVar(&platform, "platform", defaultServicePlatform(), "service platform");
  fs->StringVar(&data_dir, "data-dir", defaultDataDir(), "local Strovia data directory");
  fs->BoolVar(&dry_run, "dry-run", false, "describe uninstall without changing files");
  fs->BoolVar(&delete_archive, "delete-archive", false, "also delete the local Strovia archive");
  fs->StringVar(&confirmation, "confirm-delete-archive", "", "required exact confirmation for archive deletion");
  if (!parseFlags(*fs, args)) return kStatusUsage;

  auto fail = [&err](std::string_view message, int status = kStatusFailure) {
    err << "daemon service failed: " << message << "\n";
    return status;
  };
  if (delete_archive && confirmation != kArchiveDeletionConfirmation) {
    return fail("archive deletion requires --confirm-delete-archive " + std::string(kArchiveDeletionConfirmation),
                kStatusUsage);
  }
  if (!delete_archive && !base::TrimSpace(confirmation).empty()) {
    return fail("--confirm-delete-archive requires --delete-archive", kStatusUsage);
  }
  DaemonServiceManager* manager = hostDaemonServiceManager();
  if (manager == nullptr || manager->Platform() != normalizeServicePlatform(platform)) {
    return fail("real uninstall requires the matching macOS or Linux host", kStatusUsage);
  }

  auto definition = resolvedServiceInstallPath(manager->Platform());
  if (!definition) return fail(definition.error().message());
  auto resolved = resolveServicePath(data_dir);
  if (!resolved) return fail("resolve data directory: " + resolved.error().message());
  std::optional<ArchiveDeleteTarget> target;
  if (delete_archive) {
    auto validated = validateArchiveDeleteTarget(*resolved);
    if (!validated) return fail("refuse archive deletion: " + validated.error().message());
    target = std::move(*validated);
  }
  if (dry_run) {
    out << "dry-run uninstall target: " << *definition << "\n";
    if (delete_archive) {
      out << "dry-run archive deletion confirmed: " << *resolved << "\n";
    } else {
      out << "archive retained: " << *resolved << "\n";
    }
    return kStatusOK;
  }

  auto service_lock = tryAcquireServiceLifecycleLock();
  if (!service_lock) return fail("lock service lifecycle: " + service_lock.error().message());
  if (auto st = manager->StopForUninstall(); !st) return fail(st.error().message());
  std::optional<base::FileLock> archive_lock;
  if (delete_archive) {
    auto lock = acquireLifecycleFileLock(*resolved, kArchiveLockSuffix, kArchiveLockLabel, /*exclusive=*/true);
    if (!lock) return fail("archive is still in use after stopping capture: " + lock.error().message());
    archive_lock = std::move(*lock);
  }
  if (auto st = manager->RemoveDefinition(*definition); !st) return fail(st.error().message());

  out << "daemon service uninstalled: " << *definition << "\n";
  if (!delete_archive) {
    out << "local archive retained: " << *resolved << "\n";
    return kStatusOK;
  }
  if (auto st = removeArchiveToQuarantine(*target); !st) {
    return fail("service removed but archive deletion failed: " + st.error().message());
  }
  out << "local archive deleted after explicit confirmation: " << *resolved << "\n";
  return kStatusOK;
}

}  // namespace strovia::cli
