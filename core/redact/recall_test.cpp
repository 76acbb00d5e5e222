// Recall on forms written from the tools' own documentation, which no rule
// was written against: at least nine in ten are redacted whole.
#include <gtest/gtest.h>

#include <string>

#include "core/redact/corpus_testing.h"
#include "core/redact/recall_testing.h"
#include "core/redact/redact.h"

namespace strovia::redact {
namespace {

TEST(RecallCorpus, NineInTenFormsAreRedactedWhole) {
  const auto& forms = testing::RecallForms();
  ASSERT_GE(forms.size(), 150u);
  size_t whole = 0;
  for (const testing::RecallForm& f : forms) {
    const testing::Unmarked u = testing::Unmark(f.text);
    ASSERT_LT(u.start, u.end) << f.source << ": no <<secret>>";
    bool covered = false;
    for (const Finding& found : StandardScanner().Scan(u.text)) {
      covered = covered || (found.Span.Start <= static_cast<int64_t>(u.start) &&
                            found.Span.End >= static_cast<int64_t>(u.end));
    }
    if (covered) {
      ++whole;
    } else {
      std::cout << "not redacted whole: " << f.source << ": " << RedactStandard(u.text) << "\n";
    }
  }
  std::cout << whole << " of " << forms.size() << " redacted whole\n";
  EXPECT_GE(whole * 10, forms.size() * 9);
}

}  // namespace
}  // namespace strovia::redact
