// Credentials as the tools' manuals write them are hidden whole, and their
// look-alikes stay whole (documented_forms_testing.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/redact/corpus_testing.h"
#include "core/redact/documented_forms_testing.h"
#include "core/redact/redact.h"

namespace strovia::redact {
namespace {

TEST(DocumentedForms, EachSecretIsHiddenWholeAndEachLookAlikeStaysWhole) {
  for (const testing::DocumentedForms& d : testing::DocumentedFormTable()) {
    SCOPED_TRACE(d.source);
    for (const std::string& marked : d.finds) {
      const testing::Unmarked u = testing::Unmark(marked);
      const std::vector<Finding> found = StandardScanner().Scan(u.text);
      const bool whole = std::any_of(found.begin(), found.end(), [&](const Finding& f) {
        return f.Span.Start <= static_cast<int64_t>(u.start) &&
               f.Span.End >= static_cast<int64_t>(u.end);
      });
      EXPECT_TRUE(whole) << u.text << "\n  shown: " << RedactStandard(u.text);
    }
    for (const std::string& text : d.leaves) {
      EXPECT_EQ(RedactStandard(text), text);
    }
  }
}

}  // namespace
}  // namespace strovia::redact
