// The `index` group: `index embed` makes vectors for the chunks of every
// session already in the archive, for archives filled before an embedder was
// configured; `index rebuild` makes what the chunks can give again (the
// full-text index, and the embeddings when their pages are damaged), the
// repair that `doctor` names for damage there. Both cover every chunk of a
// session, in batches. `index rebuild` checks the archive afterwards and
// fails, saying what, when damage remains (a damaged page elsewhere, which
// the chunks cannot give again).
//
//   STROVIA_EMBEDDER=deterministic strovia index embed [--data-dir D]
//   strovia index rebuild [--data-dir D]
//
// Without an embedder for the data directory `index embed` fails before the
// archive is opened. Exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <ostream>

#include "cli/internal/cli/cli.h"

namespace strovia::cli {

base::Status runIndexEmbed(const Args& args, std::ostream& out, std::ostream& err);
base::Status runIndexRebuild(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::cli
