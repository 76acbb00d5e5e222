// The option-set convention of every option-reading command: a set named
// after the command path as typed ("index embed", "daemon service install")
// that reports errors and usage on the command's error stream and never ends
// the process.
//
//   auto fs = newFlagSet("index embed", err);
//   std::string dataDir;
//   fs->StringVar(&dataDir, "data-dir", defaultDataDir(), "local Strovia data directory");
//   if (!parseFlags(*fs, args)) return base::Fail(Reported(kStatusUsage));
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cli/internal/clibase/command.h"
#include "core/base/flags.h"

namespace strovia::clibase {

// REQUIRES: err outlives the set.
std::unique_ptr<base::FlagSet> newFlagSet(std::string name, std::ostream& err);

// Parses args; false when the set has already written its message and usage
// (a bad option, or a help request), after which the command writes nothing
// more and ends with exit status 2: a handler returns Reported(kStatusUsage).
[[nodiscard]] bool parseFlags(base::FlagSet& fs, const Args& args);

}  // namespace strovia::clibase
