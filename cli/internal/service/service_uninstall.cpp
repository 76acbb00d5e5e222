/*
 * Validates flags, host, unit path and, when deletion is asked for, the archive target before it
 * changes anything, so a refusal leaves the service running. The real run then goes in a fixed
 * order: service lock, stop, archive lock, removal of the definition, removal of the archive. Each
 * step returns on failure without undoing the earlier ones, and the error text tells how far the
 * run got.
 */
#include "cli/internal/service/service_uninstall.h"

#include <optional>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/lifecycle/archive_delete.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_manager.h"
#include "cli/internal/service/service_support.h"
#include "core/base/text.h"

namespace strovia::service {

int runDaemonServiceUninstall(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon service uninstall", err);
  std::string platform, data_dir, confirmation;
  bool dry_run = false, delete_archive = false;
  fs->StringVar(&platform, "platform", defaultServicePlatform(), "service platform");
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->BoolVar(&dry_run, "dry-run", false, "describe uninstall without changing files");
  fs->BoolVar(&delete_archive, "delete-archive", false, "also delete the local Strovia archive");
  fs->StringVar(&confirmation, "confirm-delete-archive", "",
                "required exact confirmation for archive deletion");
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;

  // Failures end with status 1 unless the caller passes kStatusUsage, as the checks of the
  // arguments and of the host do.
  auto fail = [&err](std::string_view message, int status = clibase::kStatusFailure) {
    err << "daemon service failed: " << message << "\n";
    return status;
  };
  // The comparison is exact and untrimmed: lower case or one trailing space is refused.
  if (delete_archive && confirmation != kArchiveDeletionConfirmation) {
    return fail("archive deletion requires --confirm-delete-archive " +
                    std::string(kArchiveDeletionConfirmation),
                clibase::kStatusUsage);
  }
  // Trimming makes a blank value count as absent, so "  " without --delete-archive passes.
  if (!delete_archive && !base::TrimSpace(confirmation).empty()) {
    return fail("--confirm-delete-archive requires --delete-archive", clibase::kStatusUsage);
  }
  DaemonServiceManager* manager = hostDaemonServiceManager();
  if (manager == nullptr || manager->Platform() != normalizeServicePlatform(platform)) {
    return fail("real uninstall requires the matching macOS or Linux host", clibase::kStatusUsage);
  }

  auto definition = resolvedServiceInstallPath(manager->Platform());
  if (!definition) return fail(definition.error().message());
  auto resolved = clibase::resolveServicePath(data_dir);
  if (!resolved) return fail("resolve data directory: " + resolved.error().message());
  // Filled only for a deletion and used again at the very end, so the removal works on the target
  // that was validated here, before the stop.
  std::optional<lifecycle::ArchiveDeleteTarget> target;
  if (delete_archive) {
    auto validated = lifecycle::validateArchiveDeleteTarget(*resolved);
    if (!validated) return fail("refuse archive deletion: " + validated.error().message());
    target = std::move(*validated);
  }
  // Returning after the validation but before the locks lets a dry run report a refused target
  // without creating lock files.
  if (dry_run) {
    out << "dry-run uninstall target: " << *definition << "\n";
    if (delete_archive) {
      out << "dry-run archive deletion confirmed: " << *resolved << "\n";
    } else {
      out << "archive retained: " << *resolved << "\n";
    }
    return clibase::kStatusOK;
  }

  auto service_lock = tryAcquireServiceLifecycleLock();
  if (!service_lock) return fail("lock service lifecycle: " + service_lock.error().message());
  if (auto st = manager->StopForUninstall(); !st) return fail(st.error().message());
  // Declared outside the block below so that the lock stays in scope until the archive has been
  // removed.
  std::optional<base::FileLock> archive_lock;
  if (delete_archive) {
    // Taken after the stop, since a running service could itself be using the archive, and before
    // RemoveDefinition, so a busy archive leaves the unit installed.
    auto lock = lifecycle::acquireLifecycleFileLock(
        *resolved, lifecycle::kArchiveLockSuffix, lifecycle::kArchiveLockLabel, /*exclusive=*/true);
    if (!lock)
      return fail("archive is still in use after stopping capture: " + lock.error().message());
    archive_lock = std::move(*lock);
  }
  if (auto st = manager->RemoveDefinition(*definition); !st) return fail(st.error().message());

  out << "daemon service uninstalled: " << *definition << "\n";
  if (!delete_archive) {
    out << "local archive retained: " << *resolved << "\n";
    return clibase::kStatusOK;
  }
  // By now the service is gone and its line is already on `out`; a failure here still gives status
  // 1.
  if (auto st = lifecycle::removeArchiveToQuarantine(*target); !st) {
    return fail("service removed but archive deletion failed: " + st.error().message());
  }
  out << "local archive deleted after explicit confirmation: " << *resolved << "\n";
  return clibase::kStatusOK;
}

}  // namespace strovia::service
