// `daemon service uninstall`: removes the per-user service and keeps the
// local archive, or, only with --delete-archive and the exact confirmation
// word, also deletes the archive (archive_delete.h) under the exclusive
// archive lock once capture has stopped. Normal lines go to `out`; every
// "daemon service failed: " line goes to `err`. Status 0, 1 or 2.
//
//   strovia daemon service uninstall [--platform linux|macos] [--data-dir D] [--dry-run]
//       [--delete-archive --confirm-delete-archive DELETE-LOCAL-ARCHIVE]
#pragma once

#include <ostream>
#include <string_view>

#include "cli/internal/clibase/command.h"

namespace strovia::service {

inline constexpr std::string_view kArchiveDeletionConfirmation = "DELETE-LOCAL-ARCHIVE";

int runDaemonServiceUninstall(const clibase::Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::service
