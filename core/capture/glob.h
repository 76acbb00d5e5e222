// File-name pattern matching as the agents' layouts need it: "*" and "?"
// match within one path element, "[...]" classes, "\" escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::capture::internal {

// "syntax error in pattern".
extern const base::Error ErrBadPattern;

// Whether `name` matches `pattern` in full; ErrBadPattern for a malformed
// pattern (found even when the match fails early).
base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// `text` with a "\\" before every character that a pattern reads as special
// ("*", "?", "[", "\\"), so that it matches only itself: a path given by a
// user goes through this before a pattern is built on it.
std::string EscapePattern(std::string_view text);

// The existing paths that match `pattern`: directories that cannot be read
// are passed over; a pattern without pattern characters gives itself when it
// exists (without following a link). Matches come per directory in byte
// order; ErrBadPattern for a malformed pattern.
base::Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace strovia::capture::internal
