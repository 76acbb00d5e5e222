// The id steps of "capture_note", exposed for tests.
#pragma once

#include <string>
#include <string_view>

#include "core/base/time.h"

namespace strovia::mcp::internal {

// "<now as 20060102T150405Z>-<first 12 hex digits of the note's SHA-256>".
std::string generatedNoteID(const base::Time& now, std::string_view note);

// The id trimmed and lower-cased, every character but a-z, 0-9, "-", "_",
// ":" and "." replaced by "-" (one per character, an invalid byte counting as
// one), leading and trailing "-" removed; "note" when nothing is left.
std::string slugID(std::string_view id);

}  // namespace strovia::mcp::internal
