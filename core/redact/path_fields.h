// Redaction with the credential rules only, for texts that are names rather
// than prose: paths (a session's project path, a working directory) and
// ids. Only what the rules that find credentials find there is replaced, so
// such a text comes back as stored unless it carries a URL password, a
// vendor token or a private key. The entropy rule and the rules that read
// "name=value" text are left out: a long mixed-case directory name is not a
// secret, and readers group sessions by the path as stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/redact/redact.h"

namespace strovia::redact {

// The findings of the credential rules of the standard level in `text`,
// merged as Scanner::Scan merges them. Thread-safe.
std::vector<Finding> ScanCredentials(std::string_view text);

// `text` with those findings replaced by their RedactionMarker.
std::string RedactCredentials(std::string_view text);

// The same, under the names the path fields' callers use.
std::vector<Finding> ScanPathField(std::string_view text);
std::string RedactPathField(std::string_view text);

}  // namespace strovia::redact
