// The bounds of a search as people write them on the command line, in the
// local API's query and in the MCP tools' arguments: one reading for all.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"

namespace strovia::base {

// Trims white space first, then reads an RFC 3339 instant (its offset kept,
// never moved by end_of_day), or a date written exactly YYYY-MM-DD and valid
// in the calendar, meaning midnight UTC of that day or, with end_of_day, its
// last nanosecond (23:59:59.999999999 UTC), so that an end date includes its
// whole day. Blank text fails with "date is required", anything else with
// "expected RFC3339 timestamp or YYYY-MM-DD date"; neither quotes the text.
Result<Time> ParseSearchTime(std::string_view text, bool end_of_day);

}  // namespace strovia::base
