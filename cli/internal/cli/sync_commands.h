// The sync commands: the user's control of cloud backup, and the older upload
// path of normalized, redacted records through the archive's sync queue.
//
//   strovia sync enable [--keep-local-chat <session-id,id>] [--confirm] [--data-dir <path>]
//   strovia sync disable [--confirm-retain-remote] [--data-dir <path>]
//   strovia sync status [--data-dir <path>]
//   strovia sync plan [--data-dir <path>]
//   strovia sync run [--endpoint <url>] [--token <token>] [--data-dir <path>]
//
// `enable` prints exactly what would leave the machine and switches sync on
// only with --confirm and a stored login; `disable` switches it off while
// the cloud keeps what it has; `status` prints the state (and, as doctor
// does, a machine id this data directory shares with another copy of it);
// `plan` queues the archive's redacted view without contacting the cloud;
// `run` uploads the queued batches (sync_run.h).
//
// Exit status: 0 success, 1 failure, 2 usage error (and the missing
// endpoint of `run`).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cli/cli.h"
#include "core/capture/sources_file.h"

namespace strovia::cli {

base::Status runSyncEnable(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSyncDisable(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSyncStatus(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSyncPlan(const Args& args, std::ostream& out, std::ostream& err);

// The root path of each enabled source (enabled absent or true), a leading
// "~" expanded to the home directory, in the order of the sources.
std::vector<std::string> enabledSourceRoots(const std::vector<capture::LocalSource>& sources);

// The --keep-local-chat text split at commas, each piece trimmed, empty
// pieces dropped; order and repeats kept.
std::vector<std::string> splitReviewChoices(std::string_view text);

}  // namespace strovia::cli
