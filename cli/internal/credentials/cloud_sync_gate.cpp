/*
 * Prepares the cloud-sync state of a data directory and stops work that needs sync while it is
 * off. The gate runs the preparation first, so the check for enabled sync meets a recorded state.
 */
#include "cli/internal/credentials/cloud_sync_gate.h"

#include "core/base/files.h"
#include "core/base/path.h"

namespace strovia::credentials {

base::Result<cloudsync::State> ensureCloudSyncState(std::string_view data_dir) {
  auto legacy = base::Exists(base::filepath::Join(data_dir, kLegacyConsentFile));
  // Taking a failed check for "no file" would choose the migration by a guess.
  if (!legacy) return base::Fail(base::Wrap(legacy.error(), "inspect legacy consent"));
  return cloudsync::EnsureDisabledMigration(data_dir, *legacy);
}

base::Status requireCloudSyncEnabled(std::string_view data_dir) {
  TRY(ensureCloudSyncState(data_dir));
  auto enabled = cloudsync::RequireEnabled(data_dir);
  if (enabled) return base::Ok();
  if (base::Is(enabled.error(), cloudsync::ErrCloudSyncDisabled)) {
    return base::Fail(base::WrapMessage(
        "cloud sync is disabled: review and confirm with strovia sync enable --confirm",
        enabled.error()));
  }
  return base::Fail(enabled.error());
}

}  // namespace strovia::credentials
