// What was found stays found: the standard scanner's findings over every
// labelled case of the package's tables (the corpus, the forms, the value
// and credential families, the rules' and levels' cases, the windows' edge
// cases, the generated key-word family, the forms of the tools' manuals),
// the labelled recall corpus, and a
// real-text corpus (the real transcripts beside the project), pinned in
// testdata/golden_findings.txt. A change that loses a finding or adds one
// fails here until the file is written again on purpose (run the test with
// STROVIA_UPDATE_GOLDEN=1 in the environment, then build again, which takes
// the file's new digest into the rule-table version), and the file's diff then shows what the
// change gains and what it costs. The rule-table version digests the file, so every decision of the
// scanner that the file pins is covered by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/redact/corpus_testing.h"
#include "core/redact/documented_forms_testing.h"
#include "core/redact/families_testing.h"
#include "core/redact/forms_testing.h"
#include "core/redact/key_words_testing.h"
#include "core/redact/recall_testing.h"
#include "core/redact/redact.h"
#include "core/redact/scanner_testing.h"
#include "core/redact/table_text.h"
#include "core/redact/token_rules_testing.h"
#include "core/redact/value_families_testing.h"
#include "core/redact/windows_testing.h"

namespace strovia::redact {
namespace {

const std::string kGolden = std::string(STROVIA_TESTDATA_DIR) + "/golden_findings.txt";
constexpr std::string_view kRealworld = "[realworld ";

// A finding's text as one short line of valid UTF-8: line ends, tabs and
// other control bytes, and bytes that are no part of a character, written
// as escapes.
std::string Shown(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size() && at < 60) {
    const base::Rune r = base::DecodeRune(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (r.value == 0xFFFD && r.width == 1)) {
      out += fmt::format("\\x{:02x}", c);
      at += 1;
      continue;
    } else {
      out += text.substr(at, static_cast<size_t>(r.width));
    }
    at += static_cast<size_t>(r.width);
  }
  if (at < text.size()) out += "...";
  return out;
}

// One line per finding of `text` (or "-" for none), under `name`. Texts of
// made-up secrets show what was found; real text only a digest of it.
void AddFindings(std::vector<std::string>& out, const std::string& name, std::string_view text,
                 bool show) {
  const std::vector<Finding> found = StandardScanner().Scan(text);
  if (found.empty() && show) out.push_back(fmt::format("[{}] -", name));
  for (const Finding& f : found) {
    const std::string_view s = text.substr(static_cast<size_t>(f.Span.Start),
                                           static_cast<size_t>(f.Span.End - f.Span.Start));
    out.push_back(fmt::format("[{}] {} {}-{} {}", name, f.RuleID, f.Span.Start, f.Span.End,
                              show ? Shown(s) : base::HexEncode(base::Sha256(s)).substr(0, 12)));
  }
}

// A table's texts that mark a secret, under `label`, and its ordinary
// texts, numbered on from `n`.
void AddFindsAndLeaves(std::vector<std::string>& out, std::string_view table, int& n,
                       std::string_view label, const std::vector<std::string>& finds,
                       const std::vector<std::string>& leaves) {
  for (const std::string& t : finds) {
    AddFindings(out, fmt::format("{} {:04d} {}", table, n++, label), testing::Unmark(t).text, true);
  }
  for (const std::string& t : leaves) {
    AddFindings(out, fmt::format("{} {:04d} ordinary", table, n++), t, true);
  }
}

// The tables of the tests of rules, families, levels and windows.
void AddTestTables(std::vector<std::string>& out) {
  int n = 0;
  for (const testing::FamilyTable& t : testing::CredentialFamilyTables()) {
    for (const testing::ValueFamily& f : t.families) {
      for (const std::string& text : f.finds) {
        AddFindings(out, fmt::format("credential_families {:04d} {}", n++, f.rule),
                    testing::Unmark(text).text, true);
      }
      for (const std::string& text : f.leaves) {
        AddFindings(out, fmt::format("credential_families {:04d} ordinary", n++), text, true);
      }
    }
  }
  for (const testing::ShownCase& c : testing::CredentialFamilyShownCases()) {
    AddFindings(out, fmt::format("credential_families {:04d} {}", n++, c.test), c.text, true);
  }
  for (const std::string& text : testing::CharacterBoundaryTexts()) {
    AddFindings(out, fmt::format("credential_families {:04d} boundaries", n++), text, true);
  }
  n = 0;
  for (const testing::RuleCaseTable& t : testing::ScannerCaseTables()) {
    for (const testing::RuleCase& c : t.cases) {
      AddFindings(out, fmt::format("scanner {:04d} {}: {}", n++, t.test, c.name), c.text, true);
    }
  }
  for (const testing::LevelCase& c : testing::EveryOffsetCases()) {
    AddFindings(out, fmt::format("scanner {:04d} every offset, {}", n++, c.level), c.text, true);
  }
  for (const testing::RedactedCase& c : testing::RedactedTextCases()) {
    AddFindings(out, fmt::format("scanner {:04d} redacted: {}", n++, c.name), c.text, true);
  }
  n = 0;
  for (const testing::FoundCase& c : testing::TokenFormCases()) {
    AddFindings(out, fmt::format("token_rules {:04d} forms", n++), c.text, true);
  }
  for (const testing::RedactionCase& c : testing::URLPasswordCases()) {
    AddFindings(out, fmt::format("token_rules {:04d} url passwords", n++), c.text, true);
  }
  for (const testing::LabeledCase& c : testing::LabeledValueCases()) {
    AddFindings(out, fmt::format("token_rules {:04d} labeled values", n++), c.text, true);
  }
  for (const std::string& text : testing::LookAlikes()) {
    AddFindings(out, fmt::format("token_rules {:04d} ordinary", n++), text, true);
  }
  for (const testing::RedactionCase& c : testing::AgentPrintedForms()) {
    AddFindings(out, fmt::format("token_rules {:04d} printed by agents", n++), c.text, true);
  }
  for (const testing::FoundCase& c : testing::OlderRuleCases()) {
    AddFindings(out, fmt::format("token_rules {:04d} older rules", n++), c.text, true);
  }
  n = 0;
  for (const testing::EdgeCase& c : testing::EdgeCases()) {
    AddFindings(out, fmt::format("windows {:04d} {}", n++, c.name), c.text, true);
  }
}

std::vector<std::string> LabelledFindings() {
  std::vector<std::string> out;
  int n = 0;
  for (const testing::CorpusEntry& e : testing::Corpus()) {
    AddFindings(out, fmt::format("corpus {:04d} {}", n++, e.label), testing::Unmark(e.text).text,
                true);
  }
  n = 0;
  for (const FormRule& r : FormRules())
    AddFindsAndLeaves(out, "forms", n, r.rule, r.finds, r.leaves);
  n = 0;
  for (const testing::ValueFamily& f : testing::ValueFamilies()) {
    AddFindsAndLeaves(out, "families", n, f.rule, f.finds, f.leaves);
  }
  n = 0;
  for (const testing::DocumentedForms& d : testing::DocumentedFormTable()) {
    AddFindsAndLeaves(out, "documented", n, d.source, d.finds, d.leaves);
  }
  n = 0;
  for (const testing::KeyWordCase& c : testing::KeyWordLiteralCases()) {
    AddFindings(out, fmt::format("key words {:04d} {}", n++, c.word), c.text, true);
  }
  for (const testing::KeyWordCase& c : testing::KeyWordReferenceCases()) {
    AddFindings(out, fmt::format("key words {:04d} {}, no literal", n++, c.word), c.text, true);
  }
  n = 0;
  for (const testing::RecallForm& r : testing::RecallForms()) {
    AddFindings(out, fmt::format("recall {:04d} {}", n++, r.source), testing::Unmark(r.text).text,
                true);
  }
  AddTestTables(out);
  return out;
}

// Every line of every real transcript, in a fixed order.
std::vector<std::string> RealworldFindings() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(STROVIA_REALWORLD_DIR)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    const std::string rel = std::filesystem::relative(f, STROVIA_REALWORLD_DIR).generic_string();
    std::ifstream in(f, std::ios::binary);
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
      ++line_no;
      AddFindings(out, fmt::format("realworld {}:{}", rel, line_no), line, false);
    }
  }
  return out;
}

std::string Header() {
  return "# The standard scanner's findings over every labelled case of core/redact's tables,\n"
         "# the recall corpus and the real transcripts beside the project. Written by\n"
         "# golden_test.cpp with STROVIA_UPDATE_GOLDEN=1; its diff is what a change to the\n"
         "# scanner gains and costs. Lines: [case] rule start-end what was found (a digest\n"
         "# for real text), or [case] - for a labelled text with no finding.\n";
}

TEST(GoldenFindings, EveryPinnedFindingStaysAndNoOtherAppears) {
  const bool realworld = std::filesystem::is_directory(STROVIA_REALWORLD_DIR);
  std::vector<std::string> now = LabelledFindings();
  if (realworld) {
    for (std::string& l : RealworldFindings()) now.push_back(std::move(l));
  }

  if (const char* update = std::getenv("STROVIA_UPDATE_GOLDEN"); update && *update == '1') {
    ASSERT_TRUE(realworld) << "the golden file is written only where the real transcripts are";
    std::string text = Header();
    for (const std::string& l : now) text += l + "\n";
    ASSERT_TRUE(base::WriteFile(kGolden, text, 0644).has_value());
    return;
  }

  auto file = base::ReadFile(kGolden);
  ASSERT_TRUE(file.has_value()) << kGolden << ": " << file.error().message();
  std::vector<std::string> pinned;
  std::istringstream in(*file);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l.front() == '#') continue;
    if (!realworld && l.starts_with(kRealworld)) continue;
    pinned.push_back(std::move(l));
  }
  const std::multiset<std::string> want(pinned.begin(), pinned.end()), got(now.begin(), now.end());
  std::vector<std::string> lost, added;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(added));
  for (const std::string& l : lost) ADD_FAILURE() << "no longer found: " << l;
  for (const std::string& l : added) ADD_FAILURE() << "newly found: " << l;
  if (!lost.empty() || !added.empty()) {
    ADD_FAILURE() << "if the change is meant, write the file again with STROVIA_UPDATE_GOLDEN=1";
  }
}

// The rule-table version covers every check through the golden file: a
// change to what any check decides changes the file, and so the version.
TEST(GoldenFindings, TheRuleTableVersionDigestsTheFile) {
  auto file = base::ReadFile(kGolden);
  ASSERT_TRUE(file.has_value());
  const std::string digest = base::HexEncode(base::Sha256(*file));
  EXPECT_NE(internal::DecisionTablesText().find("golden=" + digest), std::string_view::npos)
      << "reconfigure the build after writing the golden file";
}

}  // namespace
}  // namespace strovia::redact
