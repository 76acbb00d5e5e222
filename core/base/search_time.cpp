#include "core/base/search_time.h"

#include <string>

#include "core/base/text.h"

namespace strovia::base {

Result<Time> ParseSearchTime(std::string_view text, bool end_of_day) {
  text = TrimSpace(text);
  if (text.empty()) return Fail(NewError("date is required"));
  if (auto instant = ParseRFC3339(text)) return *instant;
  // A date alone: the timestamp reader checks its digits and the calendar.
  // Only ten characters can be YYYY-MM-DD, so nothing else reads as a date.
  if (text.size() == 10) {
    if (auto day = ParseRFC3339(std::string(text) + "T00:00:00Z")) {
      return end_of_day ? day->Add(24 * kHour - kNanosecond) : *day;
    }
  }
  return Fail(NewError("expected RFC3339 timestamp or YYYY-MM-DD date"));
}

}  // namespace strovia::base
