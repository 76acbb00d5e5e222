// The command interface that every command package implements: a handler
// takes the arguments after its word and writes to two streams, and its
// return value becomes the process's exit status.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace strovia::clibase {

using Args = std::vector<std::string>;

// A command or subcommand handler: the arguments after its word, the output
// stream for normal output, the error stream for messages and usage.
using Handler = std::function<int(const Args& args, std::ostream& out, std::ostream& err)>;

inline constexpr int kStatusOK = 0;
inline constexpr int kStatusFailure = 1;
inline constexpr int kStatusUsage = 2;

}  // namespace strovia::clibase
