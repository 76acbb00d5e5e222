// The tables of families_test.cpp, which the golden file pins too: per
// test, its families (each a table of texts that mark one secret
// "<<...>>", found whole under the family's rule, and of ordinary texts of
// the same shape, left whole), and texts with what a reader is shown of
// them.
#pragma once

#include <string>
#include <vector>

#include "core/redact/value_families_testing.h"

namespace strovia::redact::testing {

struct FamilyTable {
  std::string test;
  std::vector<ValueFamily> families;
};

struct ShownCase {
  std::string test;
  std::string text;
  std::string shown;  // the text with its secrets replaced by their markers
};

// Defined in families_test.cpp.
const std::vector<FamilyTable>& CredentialFamilyTables();
const std::vector<ShownCase>& CredentialFamilyShownCases();
// Texts whose findings must lie on character boundaries.
const std::vector<std::string>& CharacterBoundaryTexts();

}  // namespace strovia::redact::testing
