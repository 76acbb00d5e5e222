// The tables of scanner_test.cpp, which the golden file pins too: texts
// with the findings each level must make in them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace strovia::redact::testing {

struct Want {
  std::string rule;
  int64_t start;
  int64_t end;
  bool operator==(const Want&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << w.rule << "[" << w.start << "," << w.end << ")";
}

struct RuleCase {
  std::string name;
  std::string text;
  std::vector<Want> standard;
  std::vector<Want> strict;
};

struct RuleCaseTable {
  std::string test;
  std::vector<RuleCase> cases;
};

// A text and the findings one level must make in it.
struct LevelCase {
  std::string level;
  std::string text;
  std::vector<Want> want;
};

// A text and what a reader is shown of it.
struct RedactedCase {
  std::string name;
  std::string text;
  std::string shown;
};

// Defined in scanner_test.cpp: the cases of each test of rules by name;
// the shortest token each level reports, at every offset; texts that once
// read differently once redacted.
const std::vector<RuleCaseTable>& ScannerCaseTables();
const std::vector<LevelCase>& EveryOffsetCases();
const std::vector<RedactedCase>& RedactedTextCases();

}  // namespace strovia::redact::testing
