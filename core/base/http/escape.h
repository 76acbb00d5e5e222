// Escaping of the values a caller puts into a URL it builds.
#pragma once

#include <string>
#include <string_view>

namespace strovia::http {

// A query value: ASCII letters, digits and - . _ ~ stay, a space becomes
// "+", every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view value);

// One path segment: ASCII letters, digits and - . _ ~ stay, every other byte
// ("/" included) becomes %XX. A segment of only dots ("." or "..") is written
// as %2E each: the client removes dot segments from a path, which would send
// the request to another resource.
std::string PathSegmentEscape(std::string_view segment);

}  // namespace strovia::http
