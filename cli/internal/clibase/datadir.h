// The data directory: its default, the canonical form of a path the user
// typed, and the refusal of a parent path that passes through a symbolic
// link. All functions are stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::clibase {

// The default of every --data-dir option: $STROVIA_DATA_DIR trimmed (blank
// counts as unset; the text is otherwise kept as typed), else ".strovia" in
// the home directory, else "strovia" under ".local" in the working directory.
std::string defaultDataDir();

// Trimmed, a leading "~" expanded (kept when the home directory is unknown),
// made absolute against the working directory and cleaned. A blank text
// fails with "path is required".
base::Result<std::string> resolveServicePath(std::string_view path);

// Walks the components of an absolute path from the root without following
// links. Succeeds at the first missing component (the rest cannot exist
// either) or at the end; fails with "data directory path contains symbolic
// link <link>" at the first link that is not a trusted system alias.
base::Status rejectSymlinkPathComponents(std::string_view path);

// True only for "/var" -> "private/var" and "/tmp" -> "private/tmp", the
// aliases macOS ships; an unreadable link is not trusted.
bool trustedDarwinSystemPathAlias(std::string_view path);

}  // namespace strovia::clibase
