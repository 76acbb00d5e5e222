// Every key word of the table, in every case convention, syntax and
// quoting, finds the value after it whole;
// references in code and placeholders after the same keys stay whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/redact/key_words.h"
#include "core/redact/key_words_testing.h"
#include "core/redact/redact.h"

namespace strovia::redact {
namespace {

// Cases scanned as one text, a blank line between them (so that no case
// is the line beside another's): one scan a word, where a scan a case
// would cost the sanitizer build minutes.
struct KeyWordBatch {
  std::string text;
  std::vector<size_t> at;  // where each case starts in `text`
  std::vector<const testing::KeyWordCase*> cases;
};

// The cases of each word, a batch each.
std::vector<KeyWordBatch> KeyWordBatches(const std::vector<testing::KeyWordCase>& cases) {
  std::vector<KeyWordBatch> out;
  for (const testing::KeyWordCase& c : cases) {
    if (out.empty() || out.back().cases.front()->word != c.word) out.emplace_back();
    KeyWordBatch& b = out.back();
    if (!b.text.empty()) b.text += "\n\n";
    b.at.push_back(b.text.size());
    b.cases.push_back(&c);
    b.text += c.text;
  }
  return out;
}

TEST(KeyWords, EveryWordInEveryConventionSyntaxAndQuotingHidesItsValue) {
  const std::vector<testing::KeyWordCase>& cases = testing::KeyWordLiteralCases();
  EXPECT_GT(cases.size(), 1000u);
  for (const KeyWordBatch& b : KeyWordBatches(cases)) {
    const std::vector<Finding> found = StandardScanner().Scan(b.text);
    for (size_t i = 0; i < b.cases.size(); ++i) {
      const auto start = static_cast<int64_t>(b.at[i] + b.cases[i]->value_at);
      const auto end = start + static_cast<int64_t>(b.cases[i]->value_size);
      const bool whole = std::any_of(found.begin(), found.end(), [&](const Finding& f) {
        return f.Span.Start <= start && f.Span.End >= end;
      });
      EXPECT_TRUE(whole) << b.cases[i]->word << ": " << b.cases[i]->text;
    }
  }
}

TEST(KeyWords, ReferencesPlaceholdersAndProseStayWhole) {
  for (const KeyWordBatch& b : KeyWordBatches(testing::KeyWordReferenceCases())) {
    for (const Finding& f : StandardScanner().Scan(b.text)) {
      const auto at = static_cast<size_t>(f.Span.Start);
      const size_t i =
          static_cast<size_t>(std::upper_bound(b.at.begin(), b.at.end(), at) - b.at.begin()) - 1;
      ADD_FAILURE() << b.cases[i]->word << ": " << f.RuleID << " in \"" << b.cases[i]->text << "\"";
    }
  }
}

TEST(KeyWords, ANameThatEndsInAWordIsAKeyOnlyWhereTheWordStandsApart) {
  const struct {
    std::string_view name;
    bool key;
  } cases[] = {
      {"remotepass", true},    {"AuthLDAPBindPassword", true},
      {"storePassword", true}, {"contrasena_bd", true},
      {"YUBIKEY_PIN", true},   {"bypass", false},
      {"compass", false},      {"spin", false},
      {"mytoken", false},      {"password_policy", false},
      {"passwordless", false}, {"DBPassword", true},
      {"rootpw", true},        {"db_pw", true},
      {"pw", false},           {"pwd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::CredentialKey(c.name).credential, c.key);
  }
}

}  // namespace
}  // namespace strovia::redact
