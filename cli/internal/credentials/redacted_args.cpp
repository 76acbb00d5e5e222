/*
 * Quotes a command-line argument for a message and hides a token in either form it can take: after
 * "=" within the argument, or as the argument that follows a bare token flag. Both forms rest on
 * one suffix test of the name.
 */
#include "cli/internal/credentials/redacted_args.h"

#include "core/base/text.h"

namespace strovia::credentials {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

bool namesToken(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  // A suffix match: "--cloud-token" counts, "--tokens" does not.
  constexpr std::string_view kToken = "token";
  return name.size() >= kToken.size() &&
         base::AsciiLower(name.substr(name.size() - kToken.size())) == kToken;
}

// A flag that takes the next argument as its token.
bool isTokenFlag(std::string_view arg) {
  return arg.starts_with('-') && arg.find('=') == std::string_view::npos && namesToken(arg);
}

}  // namespace

bool isTokenAssignment(std::string_view arg) {
  const size_t eq = arg.find('=');
  return eq != std::string_view::npos && namesToken(arg.substr(0, eq));
}

std::string quotedArgument(const std::vector<std::string>& args, size_t i) {
  const std::string& arg = args[i];
  // Cutting at the first "=" hides the rest even when the token contains "=": "--token=a=b"
  // becomes "--token=<redacted>".
  if (isTokenAssignment(arg))
    return base::Quote(arg.substr(0, arg.find('=') + 1) + std::string(kRedacted));
  if (i > 0 && isTokenFlag(args[i - 1])) return base::Quote(kRedacted);
  return base::Quote(arg);
}

}  // namespace strovia::credentials
