// Test texts that mark their secret in place, "a <<b>> c", so that one line
// says both what the scanner reads and what a reader must be shown.
#pragma once

#include <string>
#include <utility>

#include "core/redact/redact.h"

namespace strovia::redact::testing {

// "a <<b>> c" as the text "a b c", and as the reader must see it: the
// secret replaced by `rule`'s marker. A text without marks is both.
inline std::pair<std::string, std::string> Expand(const std::string& marked,
                                                  const std::string& rule) {
  const size_t open = marked.find("<<");
  const size_t close = marked.find(">>", open);
  if (open == std::string::npos || close == std::string::npos) return {marked, marked};
  const std::string before = marked.substr(0, open);
  const std::string secret = marked.substr(open + 2, close - open - 2);
  const std::string after = marked.substr(close + 2);
  return {before + secret + after, before + RedactionMarker(rule) + after};
}

}  // namespace strovia::redact::testing
