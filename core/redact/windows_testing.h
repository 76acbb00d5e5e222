// The edge cases of windows_test.cpp, which the golden file pins too:
// texts in which a match stands at an edge of the stretch its rule is read
// in (at the text's start or end, at a line's start or end, after a line
// feed that the pattern reads as the blank before it, beside characters of
// its class that make the stretch longer), and texts with stretches that
// hold no match at all.
#pragma once

#include <string>
#include <vector>

namespace strovia::redact::testing {

struct EdgeCase {
  std::string name;
  std::string text;
  bool finds;  // whether the whole-text reading finds something
};

// Defined in windows_test.cpp.
const std::vector<EdgeCase>& EdgeCases();

}  // namespace strovia::redact::testing
