// Shared between the Hermes walk and its snapshot replay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/parsers/dbwalk/value.h"
#include "core/parsers/hermes/hermes.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::hermes::internal {

// Text: a text or blob trimmed; anything else (numbers included) empty.
std::string StringValue(const dbwalk::Value& v);
// Integer: NULL the default, an integer itself, a float truncated, a blob
// read as a base-10 integer (else the default); text and the rest the default.
int64_t IntValue(const dbwalk::Value& v, int64_t fallback);
// Time: a text as RFC 3339 (in UTC), else as a decimal number; a blob as a
// number; an integer or float its value. A number counts seconds since the
// epoch, its fraction kept to the nanosecond; 0, anything unreadable, and a
// year outside 1..9999 give the zero time.
base::Time TimestampValue(const dbwalk::Value& v);

// Builds one session from its row and its active message rows, in the given
// order, and attaches the snapshot of those rows. Failures: the malformed
// "parse Hermes database: session row missing id", the plain "encode Hermes
// session %s snapshot: %w".
base::Result<ParsedSession> ParseSession(std::string_view source_path, int64_t parse_offset,
                                         const dbwalk::Row& session,
                                         const std::vector<dbwalk::Row>& messages,
                                         const ParseOptions& options);

}  // namespace strovia::parsers::hermes::internal
