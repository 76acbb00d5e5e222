// The `export` command: a redacted copy of the whole archive written into
// the directory named by --out, as the exporter's bundle and manifest.
//
//   strovia export --out ~/strovia-export [--format jsonl] [--mode redacted] [--data-dir D]
//
// Holds the shared archive lock of the data directory for the whole command
// and opens the archive through the opener, which takes a second shared lock;
// the database is closed before either lock is released. Exit status: 0
// success, 1 failure, 2 usage error (including a blank --out).
#pragma once

#include <ostream>

#include "cli/internal/cli/cli.h"

namespace strovia::cli {

base::Status runExport(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::cli
