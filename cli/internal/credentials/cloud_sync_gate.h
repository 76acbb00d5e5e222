// The cloud-sync state as the account and sync commands meet it: brought up
// to date (recorded disabled when never recorded), and the gate in front of
// every upload of normalized records and of the heartbeat.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/cloudsync/state.h"

namespace strovia::credentials {

// The legacy upload-consent record whose presence marks an older install.
inline constexpr std::string_view kLegacyConsentFile = "consent.json";

// The stored state, or a new disabled one recorded now. Whether
// "consent.json" exists in `data_dir` picks the migration word. Errors:
// "inspect legacy consent: ..." when that cannot be told; cloudsync's load
// and save errors unchanged.
base::Result<cloudsync::State> ensureCloudSyncState(std::string_view data_dir);

// ensureCloudSyncState, then cloudsync::RequireEnabled. A disabled (or never
// recorded) sync fails with "cloud sync is disabled: review and confirm with
// strovia sync enable --confirm", still cloudsync::ErrCloudSyncDisabled by identity;
// other errors pass through unchanged.
base::Status requireCloudSyncEnabled(std::string_view data_dir);

}  // namespace strovia::credentials
