// How every MCP tool reads its arguments: one JSON object whose members may
// hold any JSON value (JSON numbers arrive as floating-point values; arguments
// built inside the program may hold integers).
//
// The readers never fail on a missing or ill-typed member: they fall back to
// empty text or to the given default. Only the time readers fail, and only on
// a member that is present and not blank.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json/node.h"
#include "core/base/time.h"

namespace strovia::mcp {

// Empty when the member is absent (or `arguments` is not an object). A JSON
// text is trimmed of white space on both ends; any other value reads as a
// plain text form, trimmed: 42 as "42", 2.5 as "2.5", true as "true", null as
// "null", lists and objects as their compact JSON. So a member that is
// present reads as empty only when its text is blank.
std::string stringArg(const json::Node& arguments, std::string_view name);

// The stringArg of the first name whose value is not empty, else empty:
// alternative names of one argument, in order of preference.
std::string firstStringArg(const json::Node& arguments,
                           std::initializer_list<std::string_view> names);

// A positive integer, else `fallback`: a number is truncated toward zero (7.9
// reads as 7, values beyond the 64-bit range as its largest value); a text is
// trimmed and read as a decimal integer with an optional sign. Zero, negative
// values, unreadable text, booleans, null, lists, objects and an absent
// member all give the fallback.
int64_t intArg(const json::Node& arguments, std::string_view name, int64_t fallback);

// The number of chunks or context items that a token budget buys: 10 for a
// budget of 0 or less, otherwise budget / 400 kept within 1..25.
int64_t approximateChunkLimit(int64_t max_tokens);

// The lower time bound of "find_risky_events": now (from `clock`) minus the
// duration in `since` ("24h", "1h30m", "0"); else the date or timestamp in
// `from`; else the zero time (no bound). `since` wins when both are given.
// Fails with "since must be a positive duration" for an unreadable or negative
// duration, and with "from: <base::ParseSearchTime's failure>".
base::Result<base::Time> sinceFromInput(const json::Node& arguments,
                                        const base::Clock& clock = base::SystemClock());

}  // namespace strovia::mcp
