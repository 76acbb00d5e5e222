// The marks an archive deletion leaves beside the data directory D while it
// runs or after it was interrupted: the tombstone D + ".deletion-pending"
// (holding the quarantine path) and the quarantine D + ".deleting-<pid>".
// While either exists no process may open the archive; nothing here removes
// them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::lifecycle {

inline constexpr std::string_view kDeletionPendingSuffix = ".deletion-pending";
inline constexpr std::string_view kDeletingInfix = ".deleting-";

// The pending text for a resolved data directory: "" when no tombstone
// exists; otherwise its trimmed content, or the tombstone's own path when the
// content is blank. A tombstone that is not a regular file fails with
// "archive deletion tombstone is not a regular file: <path>".
base::Result<std::string> readArchiveDeletionPending(std::string_view resolved_data_dir);

// Creates the tombstone exclusively (0600) holding the quarantine path and a
// line feed, flushed to stable storage. An existing tombstone is left alone
// ("create archive deletion tombstone <path>: ..."); a tombstone whose write,
// flush or close fails is removed again.
base::Status writeArchiveDeletionPending(std::string_view tombstone_path,
                                         std::string_view quarantine_path);

// The first entry (by name) beside the resolved data directory named after
// its last element + ".deleting-", of any kind; "" when there is none.
base::Result<std::string> findArchiveDeletionQuarantine(std::string_view resolved_data_dir);

// Fails with "archive deletion requires recovery at <path>" while a
// tombstone or a quarantine exists for the data directory.
base::Status requireArchiveDeletionComplete(std::string_view data_dir);

}  // namespace strovia::lifecycle
