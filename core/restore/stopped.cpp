// Finding the restore that stopped before its end, for doctor.
#include <fcntl.h>

#include <optional>

#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/base/path.h"
#include "core/restore/runner.h"
#include "core/restore/staging_files.h"
#include "core/store/cloudledger/restore_state.h"

namespace strovia::restore {

namespace fp = base::filepath;

base::Result<std::optional<sqlite::RestoreManifestState>> StoppedRestore(
    sqlite::Store& store, std::string_view data_dir) {
  // Every manifest expires before the end of time: the expiry listing names
  // them all.
  const std::vector<std::string> ids =
      TRY(sqlite::ListExpiredRestoreManifests(store, base::Time::Unix(253402300799)));
  std::optional<sqlite::RestoreManifestState> newest;
  for (const std::string& id : ids) {
    auto row = TRY(sqlite::IfFound(sqlite::GetRestoreManifestState(store, id)));
    if (!row) continue;  // gone meanwhile
    if (!newest || newest->UpdatedAt.Before(row->UpdatedAt) ||
        (!row->UpdatedAt.Before(newest->UpdatedAt) && newest->ID < row->ID))
      newest = std::move(row);
  }
  if (!newest) return std::optional<sqlite::RestoreManifestState>();
  if (newest->State == kManifestFailed || newest->State == kManifestInterrupted) return newest;
  if (newest->State != kManifestRunning) return std::optional<sqlite::RestoreManifestState>();
  // Left "running": stopped when no process holds its lock. A lock file that
  // is not there is held by no one, and is not made here.
  const std::string lock_path =
      fp::Join(data_dir, kStagingDirName, "locks", safeID(newest->ID) + ".lock");
  base::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.valid()) {
    auto lock =
        base::FileLock::TryLockOpen(std::move(fd), lock_path, base::FileLock::Mode::kShared);
    if (!lock) return std::optional<sqlite::RestoreManifestState>();
  }
  // It failed and could not record why: its note says.
  if (auto cause = readStoppedCause(data_dir, newest->ID)) {
    newest->State = std::string(kManifestFailed);
    newest->ErrorCode = *cause;
  }
  return newest;
}

}  // namespace strovia::restore
