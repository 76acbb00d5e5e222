// The command dispatcher: every use of strovia from a shell, the desktop
// application or a service manager enters through Run.
//
//   int status = cli::Run({"search", "flaky test"}, std::cout, std::cerr);
//
// Run picks a handler by the exact first word and returns what it returns:
// 0 success, 1 failure, 2 usage error or unknown command. Neither Run nor the
// group dispatchers read the environment or change the process; all set-up
// belongs to the handlers. Runs on the main thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace strovia::cli {

using Args = std::vector<std::string>;

// A command or subcommand handler: the arguments after its word, the output
// stream for normal output, the error stream for messages and usage.
using Handler = std::function<int(const Args& args, std::ostream& out, std::ostream& err)>;

inline constexpr int kStatusOK = 0;
inline constexpr int kStatusFailure = 1;
inline constexpr int kStatusUsage = 2;

int Run(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::cli
