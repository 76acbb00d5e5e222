#include "core/redact/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strovia::redact {
namespace {

Finding F(std::string rule, std::string severity, int64_t start, int64_t end) {
  return Finding{std::move(rule), std::move(severity), {start, end}};
}

std::string Show(const std::vector<Finding>& fs) {
  std::string out;
  for (const Finding& f : fs) {
    out += f.RuleID + "/" + f.Severity + "[" + std::to_string(f.Span.Start) + "," +
           std::to_string(f.Span.End) + ") ";
  }
  return out;
}

TEST(MergeFindings, Cases) {
  struct Case {
    std::string name;
    std::vector<Finding> in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"sorted by start",
       {F("b", "high", 10, 12), F("a", "low", 0, 2)},
       "a/low[0,2) b/high[10,12) "},
      {"touching stay apart",
       {F("a", "high", 0, 5), F("b", "high", 5, 9)},
       "a/high[0,5) b/high[5,9) "},
      {"overlap takes the more severe id and the further end",
       {F("jwt", "high", 0, 40), F("high_entropy_token", "medium", 0, 50)},
       "jwt/high[0,50) "},
      {"equal rank keeps the first", {F("a", "high", 0, 5), F("b", "high", 3, 9)}, "a/high[0,9) "},
      {"equal spans keep rule order", {F("a", "high", 2, 5), F("b", "high", 2, 5)}, "a/high[2,5) "},
      {"chain collapses",
       {F("a", "low", 0, 4), F("b", "medium", 3, 8), F("c", "critical", 7, 12)},
       "c/critical[0,12) "},
      {"contained", {F("outer", "medium", 0, 20), F("inner", "low", 5, 6)}, "outer/medium[0,20) "},
      {"unknown severity ranks lowest", {F("a", "odd", 0, 5), F("b", "low", 1, 9)}, "b/low[0,9) "},
      {"upper-case severity is not a rank",
       {F("a", "low", 0, 5), F("b", "HIGH", 1, 9)},
       "a/low[0,9) "},
      {"empty and reversed dropped",
       {F("a", "high", 3, 3), F("b", "high", 9, 4), F("c", "low", 5, 6)},
       "c/low[5,6) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(MergeFindings(c.in)), c.want);
  }
}

TEST(Redact, MarkerPlacement) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Finding> findings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no findings", "héllo", {}, "héllo"},
      {"one", "a secret b", {F("r", "high", 2, 8)}, "a [REDACTED:r] b"},
      {"touching give two markers",
       "aaaabbbb",
       {F("x", "high", 0, 4), F("y", "high", 4, 8)},
       "[REDACTED:x][REDACTED:y]"},
      {"overlapping give one",
       "aaaabbbb!",
       {F("x", "high", 0, 5), F("y", "critical", 3, 8)},
       "[REDACTED:y]!"},
      {"unsorted input",
       "ab cd",
       {F("y", "low", 3, 5), F("x", "low", 0, 2)},
       "[REDACTED:x] [REDACTED:y]"},
      {"end beyond the text is ignored", "abc", {F("x", "high", 1, 4)}, "abc"},
      {"negative start is ignored", "abc", {F("x", "high", -1, 2)}, "abc"},
      // Byte spans around multi-byte characters: "é" is two bytes.
      {"utf8", "é[secret]é", {F("k", "high", 2, 10)}, "é[REDACTED:k]é"},
      {"whole text", "secret", {F("k", "high", 0, 6)}, "[REDACTED:k]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.text, c.findings), c.want);
  }
}

TEST(Redact, WithScanFindings) {
  const std::string text = "café password = 'abcdefghijkl' then AKIAIOSFODNN7EXAMPLE ñ";
  EXPECT_EQ(Redact(text, StandardScanner().Scan(text)),
            "café [REDACTED:sensitive_assignment]' then [REDACTED:aws_access_key] ñ");
  EXPECT_EQ(RedactStandard(text),
            "café [REDACTED:sensitive_assignment]' then [REDACTED:aws_access_key] ñ");
  EXPECT_EQ(RedactStandard(""), "");
  EXPECT_EQ(RedactionMarker("jwt"), "[REDACTED:jwt]");
}

TEST(SpanHoldsRule, Cases) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  const std::string text = "key AKIAIOSFODNN7EXAMPLE and " + jwt + " and access_token=abcdefghij";
  const auto aws = static_cast<int64_t>(text.find("AKIA"));
  const auto j = static_cast<int64_t>(text.find(jwt));
  const auto at = static_cast<int64_t>(text.find("access_token"));
  struct Case {
    std::string name;
    schema::TextSpan span;
    std::string rule;
    bool want;
  };
  const std::vector<Case> cases = {
      {"exact", {aws, aws + 20}, "aws_access_key", true},
      {"merged finding", {j, j + static_cast<int64_t>(jwt.size())}, "jwt", true},
      {"strict-only rule", {at, at + 23}, "strict_sensitive_assignment", true},
      {"other rule", {aws, aws + 20}, "openai_key", false},
      {"shifted", {aws - 4, aws + 16}, "aws_access_key", false},
      {"too wide", {aws - 4, aws + 20}, "aws_access_key", false},
      {"outside the text", {aws, 10000}, "aws_access_key", false},
      {"empty", {aws, aws}, "aws_access_key", false},
      {"unknown rule", {aws, aws + 20}, "custom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpanHoldsRule(text, c.span, c.rule), c.want);
  }
}

}  // namespace
}  // namespace strovia::redact
