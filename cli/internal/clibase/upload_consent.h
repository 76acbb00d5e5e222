// The gate in front of every upload: nothing leaves the machine until the
// user's upload consent is on record. Called by `sync run` and the daemon's
// heartbeat.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace strovia::clibase {

// Succeeds when "consent.json" of the data directory holds a valid record.
// No record: "upload consent required: review and confirm with strovia sync
// enable --confirm before uploading"
// (still consent::ErrConsentNotRecorded by identity). An unreadable,
// unparsable or invalid record: the consent component's error unchanged.
base::Status requireUploadConsent(std::string_view data_dir);

}  // namespace strovia::clibase
