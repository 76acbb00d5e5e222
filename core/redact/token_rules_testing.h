// The tables of token_rules_test.cpp, which the golden file pins too:
// texts with what each rule must find in them or what a reader is shown of
// them, and look-alikes in which none may find anything.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace strovia::redact::testing {

// A finding by its rule and the text it covers.
struct Found {
  std::string rule;
  std::string secret;
  bool operator==(const Found&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.rule << ":" << f.secret;
}

struct FoundCase {
  std::string text;
  std::vector<Found> want;
};

struct RedactionCase {
  std::string text;
  std::string want;  // the redacted text, the same at both levels
};

struct LabeledCase {
  std::string text;
  std::vector<Found> standard;
  std::vector<Found> strict;  // where the strict assignment rule also reads it
};

// Defined in token_rules_test.cpp.
const std::vector<FoundCase>& TokenFormCases();
const std::vector<RedactionCase>& URLPasswordCases();
const std::vector<LabeledCase>& LabeledValueCases();
const std::vector<std::string>& LookAlikes();
const std::vector<RedactionCase>& AgentPrintedForms();
const std::vector<FoundCase>& OlderRuleCases();

}  // namespace strovia::redact::testing
