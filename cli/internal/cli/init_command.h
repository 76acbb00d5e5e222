// The `init` and `doctor` commands: local set-up and local health checks.
//
//   strovia init [--data-dir D] [--install-embedding-model model.onnx]
//   strovia doctor [--data-dir D]
//
// `init` creates the data directory and its "models" directory, the machine
// identity and, when missing, the disabled cloud-sync state; with a model
// path it installs the local embedding model; it lists the sources capture
// will read. It never contacts the cloud, never records upload consent and
// never writes "sources.json"; run again it keeps what exists. A failing
// step ends it with status 1, leaving what earlier steps made.
//
// `doctor` prints one line per check (data directory, daemon health, local
// API token, machine identity) and returns 0 once its options parse: each
// check reports its own failure inside its line. It may create the data
// directory and the machine identity, and opens the archive only when the
// archive file exists.
//
// Exit status: 0 success, 1 failure, 2 usage error. Both run on the caller's
// thread and read the environment only for their defaults.
#pragma once

#include <ostream>
#include <string>

#include "cli/internal/cli/cli.h"

namespace strovia::cli {

base::Status runInit(const Args& args, std::ostream& out, std::ostream& err);
base::Status runDoctor(const Args& args, std::ostream& out, std::ostream& err);

// "enabled" or "disabled".
std::string syncStateLabel(bool enabled);

}  // namespace strovia::cli
