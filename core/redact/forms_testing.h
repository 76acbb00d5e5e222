// The table of forms_test.cpp, which the golden file pins too.
#pragma once

#include <string>
#include <vector>

namespace strovia::redact {

struct FormRule {
  std::string rule;
  // Texts holding one secret, written as "<<secret>>": the scanner must
  // replace exactly the secret by the rule's marker.
  std::vector<std::string> finds;
  // Texts of the same shape that hold none: nothing is redacted.
  std::vector<std::string> leaves;
};

// Defined in forms_test.cpp.
const std::vector<FormRule>& FormRules();

}  // namespace strovia::redact
