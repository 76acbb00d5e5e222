// Messages that name a command-line argument ("unknown flag %q",
// "unexpected argument %q") go to the terminal and to whatever records it.
// A token given on the command line must not go with them: these helpers
// quote an argument with a token's value replaced by "<redacted>". Every
// command that reads a token flag by hand quotes the arguments it complains
// about through them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strovia::credentials {

// True for an argument that assigns a token with "=": its name, after any
// leading dashes, ends in "token" without regard to ASCII case ("--token=x",
// "-token=x", "STROVIA_CLOUD_TOKEN=x").
bool isTokenAssignment(std::string_view arg);

// args[i] quoted as %q does, except that the value of a token assignment
// becomes "<redacted>" ("--token=<redacted>"), and so does the whole
// argument when the one before it is a token flag written on its own
// ("--token", "-token"), whose value it is or was meant to be.
// REQUIRES: i < args.size().
std::string quotedArgument(const std::vector<std::string>& args, size_t i);

}  // namespace strovia::credentials
