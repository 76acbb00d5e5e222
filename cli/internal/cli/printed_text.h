// Archive texts as the command line prints them. Agents run these commands
// through their shell tools, so what the listings print reaches model
// providers: every archive text passes the standard secret scanner first,
// as it does on every other way out of the archive.
#pragma once

#include <string>
#include <string_view>

namespace strovia::cli {

// `text` with every secret that the standard scanner finds replaced by its
// "[REDACTED:<rule>]" marker.
std::string redactedText(std::string_view text);

// redactedText on one line, for the one-line-per-item listings: every line
// break in it (CR LF, LF or CR) becomes one blank.
std::string redactedLine(std::string_view text);

}  // namespace strovia::cli
