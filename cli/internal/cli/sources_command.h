// The subcommands of `sources`: show and edit "sources.json" in the data
// directory, the list of agent sources capture reads (the desktop
// application edits the same file; the last writer wins).
//
//   strovia sources list [--data-dir D]
//   strovia sources set <source> --path <root> [--name N] [--account-hint H]
//                       [--machine-id M] [--enabled=false] [--data-dir D]
//   strovia sources remove <source> --path <root> [--data-dir D]
//   strovia sources detect --path <root>
//
// `--root` is a second name of `--path`. `set` and `remove` take one of the
// nine capture source words first, before any option, and compare entries by
// source type and root ("~" expanded, made absolute and cleaned). None of
// them opens the archive; `list` and `set` may create the machine identity.
// A failed `set` or `remove` leaves "sources.json" as it was.
//
// Exit status: 0 success, 1 failure, 2 usage error (also a `set` path that
// cannot be examined or is of the wrong kind).
#pragma once

#include <ostream>
#include <vector>

#include "cli/internal/cli/cli.h"
#include "core/capture/sources_file.h"

namespace strovia::cli {

base::Status runSourcesList(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSourcesSet(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSourcesDetect(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSourcesRemove(const Args& args, std::ostream& out, std::ostream& err);

// The same entries, each enabled one whose root ("~" expanded) does not
// exist turned off explicitly, so that the list passes validation again.
// Other failures to examine a root leave its entry as it is.
std::vector<capture::LocalSource> disableMissingLocalSources(
    std::vector<capture::LocalSource> entries);

}  // namespace strovia::cli
