#include "core/redact/excerpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/secret_samples.h"

namespace strovia::redact {
namespace {

constexpr HighlightMarks kBrackets{"[", "]"};

schema::TextSpan At(std::string_view text, std::string_view word) {
  const auto start = static_cast<int64_t>(text.find(word));
  return {start, start + static_cast<int64_t>(word.size())};
}

TEST(RedactedExcerpt, Cases) {
  const std::string stored =
      "export API_KEY=Zq8rT2vX9kLm4Np7 then rotate sk-proj-FAKE0sample0key0Qw3Er5Ty7Ui9 now";
  const std::vector<Finding> findings = StandardScanner().Scan(stored);
  ASSERT_EQ(findings.size(), 2u);
  struct Case {
    std::string name;
    size_t begin, end;                          // the window, in `stored`
    std::vector<std::string_view> highlighted;  // words of the window
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whole text, word before",
       0,
       stored.size(),
       {"export", "rotate"},
       "[export] [REDACTED:sensitive_assignment] then [rotate] [REDACTED:openai_key] now"},
      {"highlight inside a secret is dropped",
       0,
       stored.size(),
       {"API_KEY", "proj"},
       "export [REDACTED:sensitive_assignment] then rotate [REDACTED:openai_key] now"},
      {"highlight across the start of a secret closes before its marker",
       0,
       stored.size(),
       {"rotate sk"},
       "export [REDACTED:sensitive_assignment] then [rotate ][REDACTED:openai_key] now"},
      {"highlight across the end of a secret opens again after it",
       0,
       stored.size(),
       {"Ui9 now"},
       "export [REDACTED:sensitive_assignment] then rotate [REDACTED:openai_key][ now]"},
      {"window starting inside a secret",
       stored.find("rT2v"),
       stored.find(" rotate"),
       {"then"},
       "[REDACTED:sensitive_assignment] [then]"},
      {"window ending inside a secret",
       stored.find("then"),
       stored.find("0key"),
       {"then"},
       "[then] rotate [REDACTED:openai_key]"},
      {"window inside one secret",
       stored.find("sample"),
       stored.find("Qw3"),
       {"sample"},
       "[REDACTED:openai_key]"},
      {"window without a secret",
       stored.find("then"),
       stored.find(" sk-"),
       {"rotate"},
       "then [rotate]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view window = std::string_view(stored).substr(c.begin, c.end - c.begin);
    std::vector<schema::TextSpan> highlights;
    for (std::string_view w : c.highlighted) highlights.push_back(At(window, w));
    const size_t begins[] = {c.begin};
    EXPECT_EQ(RedactedExcerpt(stored, findings, window, begins, highlights, kBrackets), c.want);
  }
}

TEST(RedactedExcerpt, WindowPlaces) {
  // The same words stand once as an assignment's value and once alone.
  const std::string stored = "token=Xy7Qw2Er9Ty1Ab and later Xy7Qw2Er9Ty1Ab alone";
  const std::vector<Finding> findings = StandardScanner().Scan(stored);
  ASSERT_EQ(findings.size(), 1u);
  const std::string_view window = "Xy7Qw2Er9Ty1Ab";
  const size_t first = stored.find(window), second = stored.rfind(window);
  const std::vector<schema::TextSpan> none;
  struct Case {
    std::string name;
    std::vector<size_t> begins;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the alone place", {second}, "Xy7Qw2Er9Ty1Ab"},
      {"the secret place", {first}, "[REDACTED:sensitive_assignment]"},
      {"either place: secret at one is secret", {second, first}, "[REDACTED:sensitive_assignment]"},
      {"a place that does not hold the window is ignored", {second, 3}, "Xy7Qw2Er9Ty1Ab"},
      {"no place holds it", {3}, "[REDACTED:sensitive_assignment]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactedExcerpt(stored, findings, window, c.begins, none, kBrackets), c.want);
  }
  // With nothing secret in the stored text the window is shown as it is.
  const size_t nowhere[] = {99};
  EXPECT_EQ(RedactedExcerpt("plain", {}, "pl", nowhere, {{0, 2}}, kBrackets), "[pl]");
}

// Every window of every sample sentence, with its words highlighted, shows
// no character of the secret.
TEST(RedactedExcerpt, NoWindowShowsASecret) {
  for (const testsupport::SecretSample& s : testsupport::SecretSamples()) {
    SCOPED_TRACE(s.form + ": " + s.sentence);
    const std::string& stored = s.sentence;
    const std::vector<Finding> findings = StandardScanner().Scan(stored);
    ASSERT_FALSE(findings.empty());
    for (size_t b = 0; b < stored.size(); ++b) {
      for (size_t e = b + 1; e <= stored.size(); ++e) {
        const std::string_view window = std::string_view(stored).substr(b, e - b);
        std::vector<schema::TextSpan> words;
        for (size_t i = 0; i < window.size();) {
          const size_t start = window.find_first_not_of(" \n", i);
          if (start == std::string_view::npos) break;
          size_t end = window.find_first_of(" \n", start);
          if (end == std::string_view::npos) end = window.size();
          words.push_back({static_cast<int64_t>(start), static_cast<int64_t>(end)});
          i = end;
        }
        const size_t begins[] = {b};
        const std::string shown =
            RedactedExcerpt(stored, findings, window, begins, words, kBrackets);
        const std::string leaked = testsupport::LeakedSecretPart(shown, s.secret, "", 4);
        ASSERT_EQ(leaked, "") << "window [" << b << "," << e << "): " << shown;
      }
    }
  }
}

}  // namespace
}  // namespace strovia::redact
