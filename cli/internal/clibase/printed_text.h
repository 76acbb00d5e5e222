// Archive texts as the command line prints them. Agents run these commands
// through their shell tools, so what the listings print reaches model
// providers: every archive text passes redact::RedactStandard first, as it
// does on every other way out of the archive.
#pragma once

#include <string>
#include <string_view>

namespace strovia::clibase {

// A search snippet on one line, for the one-line-per-item listings: every
// line break in it (CR LF, LF or CR) becomes one blank. The store makes its
// snippets from the redacted text (a snippet scanned after it was cut and
// marked can hide a secret from the scanner), so none is scanned again here.
std::string snippetLine(std::string_view snippet);

}  // namespace strovia::clibase
