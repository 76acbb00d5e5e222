// The command interface that every command package implements: a handler
// takes the arguments after its word, writes its normal output itself and
// returns a Status; ExitStatus prints a failure and turns it into the
// process's exit status, in this one place.
//
//   base::Status runThing(const Args& args, std::ostream& out, std::ostream& err) {
//     if (args.empty()) return base::Fail(clibase::UsageError("thing failed: name is required"));
//     auto v = ReadThing(args[0]);
//     if (!v) return base::Fail(base::Wrap(v.error(), "thing failed"));
//     out << *v << "\n";
//     return base::Ok();
//   }
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace strovia::clibase {

using Args = std::vector<std::string>;

inline constexpr int kStatusOK = 0;
inline constexpr int kStatusFailure = 1;
inline constexpr int kStatusUsage = 2;

// A command or subcommand handler: the arguments after its word, the output
// stream for normal output, the error stream for what it prints of its own
// (a flag set's usage, findings). A failure's text is printed by ExitStatus,
// not by the handler.
using Handler = std::function<base::Status(const Args& args, std::ostream& out, std::ostream& err)>;

// A usage error (a bad or missing argument): printed like any failure, exit
// status 2. The text stays that of `cause`, which it unwraps to; wrapping it
// again keeps it a usage error.
base::Error UsageError(const base::Error& cause);
inline base::Error UsageError(std::string text) {
  return UsageError(base::NewError(std::move(text)));
}

// A failure the command has printed itself (its findings, a flag set's
// message and usage): ExitStatus prints nothing more and returns `status`.
base::Error Reported(int status = kStatusFailure);

// The one adapter from a handler's Status to the process's exit status: 0 for
// success; otherwise the failure's text and a line feed go to `err` (a text
// of several lines has no line feed of its own at the end) and the status is
// 2 for a usage error, the one Reported named, or 1.
int ExitStatus(const base::Status& status, std::ostream& err);

// The reverse, for the handlers of the serving packages that print their own
// failures and return an exit status: 0 is success, any other status is
// Reported.
base::Status FromExitStatus(int status);

}  // namespace strovia::clibase
