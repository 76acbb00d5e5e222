// Query parsing, the API time format and source labels, shared by the route
// handlers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "cli/internal/apiserve/http.h"
#include "core/base/time.h"

namespace strovia::apiserve {

// The first "limit" value, trimmed, as a decimal integer: unparsable or
// below 1 gives `fallback`, above 100 gives 100.
int64_t limitFromRequest(const Request& r, int64_t fallback);

// The first "per_source_limit" value the same way: unparsable or below 1
// gives 0 (no per-source limit), above 50 gives 50.
int64_t perSourceLimitFromRequest(const Request& r);

// For each key in order, its first value trimmed; the first non-empty one, or "".
std::string firstQueryValue(const std::multimap<std::string, std::string>& query,
                            std::initializer_list<std::string_view> keys);

// "" for the zero time; otherwise UTC RFC 3339 to whole seconds with "Z"
// ("2025-03-01T09:30:00Z"), the fraction cut off.
std::string formatAPITime(const base::Time& t);

// The label shown for a source type: its agent's display name ("claude_code"
// is "Claude Code"); a type without an agent, "import" included, as it is.
std::string sourceLabel(std::string_view source_type);

}  // namespace strovia::apiserve
