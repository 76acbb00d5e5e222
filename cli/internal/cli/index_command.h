// The `index` group with its one subcommand, `index embed`: vectors for the
// chunks of every session already in the archive, for archives filled
// before an embedder was configured.
//
//   STROVIA_EMBEDDER=deterministic strovia index embed [--data-dir D]
//
// Without an embedder for the data directory `index embed` fails before the
// archive is opened. Exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <ostream>

#include "cli/internal/cli/cli.h"

namespace strovia::cli {

base::Status runIndexEmbed(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::cli
