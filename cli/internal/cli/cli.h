// The command dispatcher: every use of strovia from a shell, the desktop
// application or a service manager enters through Run.
//
//   int status = cli::Run({"search", "flaky test"}, std::cout, std::cerr);
//
// Run picks a handler by the exact first word, prints the failure it returns
// (clibase::ExitStatus) and returns the exit status: 0 success, 1 failure,
// 2 usage error or unknown command. Neither Run nor the
// group dispatchers read the environment or change the process; all set-up
// belongs to the handlers. Runs on the main thread.
#pragma once

#include <ostream>
#include <string>

#include "cli/internal/clibase/command.h"

namespace strovia::cli {

// The commands are written against the interface the lower packages share.
using clibase::Args;
using clibase::Handler;
using clibase::kStatusFailure;
using clibase::kStatusOK;
using clibase::kStatusUsage;

int Run(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::cli
