// The scanner against the labelled corpus: every secret found whole under
// its rule's name, no ordinary text redacted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/realworld_testing.h"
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

// The figures the benchmark prints come from the same scoring, which counts
// every labelled secret once.
TEST(SecretCorpus, ScoresCountEverySecretOnce) {
  int secrets = 0, labelled = 0;
  for (const auto& [rule, s] : testing::ScoreCorpus(StandardScanner())) {
    SCOPED_TRACE(rule);
    EXPECT_EQ(s.found + s.missed, s.secrets);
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
  int lines = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(STROVIA_REALWORLD_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      const internal::MatchText read(line);
      for (size_t i = p.credential_forms; i < p.rules.size(); ++i) {
        for (const auto& [start, end] : internal::FindAll(p.rules[i], read.view())) {
          ADD_FAILURE() << entry.path() << ": " << p.rules[i].id << " took \""
                        << read.view().substr(start, end - start) << "\"";
        }
      }
    }
  }
  EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace strovia::redact
