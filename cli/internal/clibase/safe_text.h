// What the daemon lets through into the texts that leave this process or
// stay on record: the heartbeat's body, the daemon-health row and the lines
// of `daemon status`. A signed URL's query or a bearer token must never ride
// along in an error text, whoever wrote it.
#pragma once

#include <string>
#include <string_view>

namespace strovia::clibase {

// A code as the uploader reports it: the trimmed text when it is a plain
// code (at most 64 letters, digits, "_", "." or "-") that does not hold
// `token`; otherwise "artifact_sync_failed". "" stays "".
std::string safeUploadErrorCode(std::string_view text, std::string_view token = "");

// Free error text with its credentials removed: the user information, query
// and fragment of every URL written in it ("https://u:p@host/path?sig=x"
// becomes "https://host/path?[REDACTED]"), a word of 8 or more characters
// after "Bearer" (any letter case), and every occurrence of `token` when it is not blank. Other
// text is kept as it is.
std::string scrubErrorText(std::string_view text, std::string_view token = "");

}  // namespace strovia::clibase
