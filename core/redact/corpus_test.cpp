// The scanner against the labelled corpus: every secret found whole under
// its rule's name, no ordinary text redacted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/realworld_testing.h"
#include "core/base/text.h"
#include "core/redact/corpus_testing.h"
#include "core/redact/redact.h"
#include "core/redact/rules.h"

namespace strovia::redact {
namespace {

TEST(SecretCorpus, EverySecretIsFoundWholeUnderItsRuleAndOrdinaryTextIsLeft) {
  for (const testing::CorpusEntry& e : testing::Corpus()) {
    const testing::Unmarked u = testing::Unmark(e.text);
    SCOPED_TRACE(std::string(e.label) + ": " + u.text);
    const std::vector<Finding> found = StandardScanner().Scan(u.text);
    if (e.label == testing::kOrdinary) {
      EXPECT_EQ(RedactStandard(u.text), u.text);
      continue;
    }
    ASSERT_LT(u.start, u.end) << "a secret entry without its <<secret>>";
    // The finding may take in text around the secret (an older rule's
    // match, such as a high-entropy run that starts at the variable's name).
    bool whole = false;
    for (const Finding& f : found) {
      if (f.Span.Start <= static_cast<int64_t>(u.start) &&
          f.Span.End >= static_cast<int64_t>(u.end)) {
        whole = true;
        EXPECT_EQ(f.RuleID, e.label);
      }
    }
    EXPECT_TRUE(whole) << "not found whole";
  }
}

// What a reader is shown holds nothing the scanner would take: scanning
// the redacted text finds nothing more.
TEST(SecretCorpus, RedactedTextScansClean) {
  for (const testing::CorpusEntry& e : testing::Corpus()) {
    const testing::Unmarked u = testing::Unmark(e.text);
    for (const Scanner& scanner : {StandardScanner(), *NewScannerForLevel("strict")}) {
      const std::string shown = Redact(u.text, scanner.Scan(u.text));
      SCOPED_TRACE(shown);
      EXPECT_EQ(scanner.Scan(shown).size(), 0u);
    }
  }
}

// Each secret of the corpus written with look-alikes (fullwidth forms,
// Cyrillic letters, mathematical letters, a zero-width space or a
// combining mark after each character) is still found whole.
TEST(SecretCorpus, SecretsWrittenWithLookAlikesAreFoundWhole) {
  auto rewrite = [](std::string_view text, int how, size_t& start, size_t& end) {
    std::string out;
    const size_t s = start, e = end;
    for (size_t i = 0; i < text.size(); ++i) {
      if (i == s) start = out.size();
      const char c = text[i];
      const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
      if (how == 0 && alnum) {
        base::AppendRune(out, 0xFF01 + static_cast<char32_t>(c - 0x21));
      } else if (how == 1 && c == 'a') {
        base::AppendRune(out, 0x0430);
      } else if (how == 1 && c == 'o') {
        base::AppendRune(out, 0x043E);
      } else if (how == 1 && c == 'e') {
        base::AppendRune(out, 0x0435);
      } else if (how == 2 && c >= 'a' && c <= 'z') {
        base::AppendRune(out, 0x1D41A + static_cast<char32_t>(c - 'a'));
      } else {
        out.push_back(c);
      }
      // The secret ends with its last character, not with what follows it.
      if (i + 1 == e) end = out.size();
      if (how == 3 && i + 1 < e && i >= s) base::AppendRune(out, 0x200B);
      if (how == 4 && std::isalpha(static_cast<unsigned char>(c)) != 0) {
        base::AppendRune(out, 0x0301);
      }
    }
    return out;
  };
  for (const testing::CorpusEntry& e : testing::Corpus()) {
    if (e.label == testing::kOrdinary) continue;
    const testing::Unmarked u = testing::Unmark(e.text);
    const bool ascii = std::all_of(u.text.begin(), u.text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && c != '\\' && c != '%' && c != '&' &&
             c != '\x1b';
    });
    if (!ascii) continue;
    for (int how = 0; how < 5; ++how) {
      size_t start = u.start, end = u.end;
      const std::string text = rewrite(u.text, how, start, end);
      SCOPED_TRACE(std::to_string(how) + ": " + text);
      bool whole = false;
      for (const Finding& f : StandardScanner().Scan(text)) {
        whole = whole || (f.Span.Start <= static_cast<int64_t>(start) &&
                          f.Span.End >= static_cast<int64_t>(end));
      }
      EXPECT_TRUE(whole);
    }
  }
}

// The figures the benchmark prints come from the same scoring, which counts
// every labelled secret once.
TEST(SecretCorpus, ScoresCountEverySecretOnce) {
  int secrets = 0, labelled = 0;
  for (const auto& [rule, s] : testing::ScoreCorpus(StandardScanner())) {
    SCOPED_TRACE(rule);
    EXPECT_EQ(s.found + s.partial + s.missed, s.secrets);
    EXPECT_EQ(s.partial, 0);
    EXPECT_EQ(s.missed, 0);
    EXPECT_EQ(s.false_alarms, 0);
    secrets += s.secrets;
  }
  for (const testing::CorpusEntry& e : testing::Corpus()) labelled += e.label != testing::kOrdinary;
  EXPECT_EQ(secrets, labelled);
}

// Real transcripts (other projects' sessions, which hold no credential of
// these forms) are ordinary text to the rules for the forms people paste.
TEST(SecretCorpus, RealTranscriptsHoldNoCredentialForm) {
  STROVIA_REQUIRE_REALWORLD();
  const internal::Profile& p = internal::StandardProfile();
  ASSERT_GT(p.credential_forms, 0u);
  ASSERT_LT(p.credential_forms, p.rules.size());
  const internal::Rule* first_form = p.rules[p.credential_forms];
  auto is_form = [&](const internal::Rule& r) {
    const auto at = std::find(p.rules.begin(), p.rules.end(), &r);
    return at != p.rules.end() && at >= std::find(p.rules.begin(), p.rules.end(), first_form);
  };
  int lines = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(STROVIA_REALWORLD_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      internal::ForEachFinding(p, line, is_form,
                               [&](const internal::Rule& r, size_t start, size_t end) {
                                 ADD_FAILURE() << entry.path() << ": " << r.id << " took \""
                                               << line.substr(start, end - start) << "\"";
                               });
    }
  }
  EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace strovia::redact
