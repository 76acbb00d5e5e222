// How Conductor's values read: one set of rules for a column of a row and
// for a member of a decoded assistant payload. Values that do not read give
// the empty text, 0, false or the zero time, never a failure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/parsers/dbwalk/value.h"

namespace strovia::parsers::conductor::internal {

// Text: a text (or blob) trimmed; a payload number its literal text;
// anything else empty.
std::string StringValue(const dbwalk::Value& v);
std::string StringValue(const json::Value& v);
// Integer: an integer itself, a float truncated, else the text read as a
// base-10 integer with optional sign, 0 when it is none.
int64_t Int64Value(const dbwalk::Value& v);
int64_t Int64Value(const json::Value& v);
// Flag: a boolean itself, a number true when not zero, else the text one of
// "1", "t", "T", "TRUE", "true", "True".
bool BoolValue(const dbwalk::Value& v);
bool BoolValue(const json::Value& v);
// Time, from the text: an integer above 0 counts milliseconds since the
// epoch; else RFC 3339 (fraction optional), "date time[.frac]zone",
// "date time[.frac]" (UTC), in UTC. Anything else, or a year outside
// 1..9999, is the zero time.
base::Time TimestampValue(const dbwalk::Value& v);
base::Time TimestampValue(const json::Value& v);
base::Time TimestampFromText(std::string_view text);

// The readable text of a content value (text, list of blocks, object with
// text/content/output/result/error/message).
std::string ContentText(const json::Value& v);
// The command line in a tool input (text, list of words, object with
// command/cmd/script/commands).
std::string ExtractCommand(const json::Value& v);
bool IsShellTool(std::string_view name);
// The value as compact JSON (sorted keys, numbers as written); empty when
// absent or unwritable.
std::string CompactJSON(const json::Value& v);

// `parts` trimmed, blanks and ":" turned into "_", empty parts dropped,
// joined with ":". Letter case is kept.
std::string StableID(std::initializer_list<std::string_view> parts);

}  // namespace strovia::parsers::conductor::internal
