#include "core/redact/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/secret_samples.h"

namespace strovia::redact {
namespace {

const std::string kToken = "ghp_R7kQ2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7g";

std::string Shown(std::string_view piece, std::span<const PieceSource> sources) {
  const std::optional<std::vector<Finding>> found = PieceFindings(piece, sources);
  if (!found) return "<none placed>";
  return Redact(piece, *found);
}

TEST(PieceFindings, CutsAndGroups) {
  const std::string message = "{\"a\":\"lead\",\"token\":\"" + kToken + "\",\"b\":\"tail\"}";
  const std::vector<Finding> findings = StandardScanner().Scan(message);
  ASSERT_EQ(findings.size(), 1u);
  const size_t cut = message.find("mX9v");
  const std::string head = message.substr(0, cut), tail = message.substr(cut);
  // Neither part of the token matches a rule on its own.
  ASSERT_TRUE(StandardScanner().Scan(head).empty());
  ASSERT_TRUE(StandardScanner().Scan(tail).empty());

  const std::string other = "  plain words\n";
  const std::string group =
      "[message 1 role=user]\nplain words\n\n[message 2 role=assistant]\n" + message;
  const std::vector<Finding> none;
  struct Case {
    std::string name;
    std::string piece;
    std::vector<PieceSource> sources;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"head of a token",
       head,
       {{message, findings, {}}},
       "{\"a\":\"lead\",\"token\":\"[REDACTED:github_token]"},
      {"tail of a token",
       tail,
       {{message, findings, {}}},
       "[REDACTED:github_token]\",\"b\":\"tail\"}"},
      {"tail found from a place before it",
       tail,
       {{message, findings, size_t{3}}},
       "[REDACTED:github_token]\",\"b\":\"tail\"}"},
      {"a group holds each message, trimmed",
       group,
       {{other, none, {}}, {message, findings, {}}},
       "[message 1 role=user]\nplain words\n\n[message 2 "
       "role=assistant]\n{\"a\":\"lead\",\"token\":\""
       "[REDACTED:github_token]\",\"b\":\"tail\"}"},
      {"a drifted source: its secret held whole",
       "now " + kToken + " again",
       {{message, findings, {}}},
       "now [REDACTED:github_token] again"},
      {"a drifted source: a piece ending in its secret's head",
       "now " + kToken.substr(0, 9),
       {{message, findings, {}}},
       "now [REDACTED:github_token]"},
      {"a drifted source: a piece beginning with its secret's tail",
       kToken.substr(30) + " then",
       {{message, findings, {}}},
       "[REDACTED:github_token] then"},
      {"a drifted source: three bytes are not an end of it",
       "ghp then",
       {{message, findings, {}}},
       "<none placed>"},
      {"a source without findings meets the piece", "plain", {{other, none, {}}}, "plain"},
      {"no source meets the piece", "elsewhere", {{other, none, {}}}, "<none placed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(c.piece, c.sources), c.want);
  }
}

TEST(PieceFindings, PEMTailWithoutItsBeginLine) {
  const testsupport::SecretSample* pem = nullptr;
  for (const auto& s : testsupport::SecretSamples()) {
    if (s.form == "pem_private_key") pem = &s;
  }
  ASSERT_NE(pem, nullptr);
  const std::string& message = pem->sentence;
  const std::vector<Finding> findings = StandardScanner().Scan(message);
  const std::string tail = message.substr(message.find("KUpR") + 2);
  const PieceSource sources[] = {{message, findings, {}}};
  const std::string shown = Shown(tail, sources);
  EXPECT_EQ(testsupport::LeakedSecretPart(shown, pem->secret), "") << shown;
  EXPECT_EQ(shown, "[REDACTED:pem_private_key] laterwordpem");
}

TEST(PieceParts, SymbolsAndCommands) {
  const std::string key = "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";
  const std::string piece = "mail with " + key + " via os.path.join and curl -H x:" + key;
  const std::vector<Finding> findings = StandardScanner().Scan(piece);
  ASSERT_FALSE(findings.empty());
  const std::string symbol = "SG.Ab3dE5fG7hJ9kL1mN3pQ5r.St7uV9wX1y";
  ASSERT_TRUE(StandardScanner().Scan(symbol).empty());
  EXPECT_TRUE(PartTouchesFinding(piece, findings, symbol));
  EXPECT_FALSE(PartTouchesFinding(piece, findings, "os.path.join"));
  EXPECT_FALSE(PartTouchesFinding(piece, findings, "not.in.piece"));
  EXPECT_TRUE(PartTouchesFinding("no secret here", {}, key));

  EXPECT_EQ(RedactPart(piece, findings, "curl -H x:" + key), "curl -H x:[REDACTED:sendgrid_key]");
  EXPECT_EQ(RedactPart(piece, findings, "via os.path.join"), "via os.path.join");
  EXPECT_EQ(RedactPart(piece, findings, "elsewhere"), "elsewhere");
  EXPECT_EQ(RedactPart("no secret here", {}, "x " + key), "x [REDACTED:sendgrid_key]");
}

TEST(PieceFindings, StoredFormRoundTrips) {
  const std::vector<Finding> findings = {{"github_token", "critical", {3, 40}},
                                         {"high_entropy_token", "medium", {50, 90}}};
  const std::optional<std::vector<Finding>> back = DecodeFindings(EncodeFindings(findings));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].RuleID, "high_entropy_token");
  EXPECT_EQ((*back)[1].Severity, "medium");
  EXPECT_EQ((*back)[1].Span.Start, 50);
  EXPECT_EQ((*back)[1].Span.End, 90);
  EXPECT_TRUE(DecodeFindings("")->empty());
  EXPECT_FALSE(DecodeFindings("3 x critical github_token\n"));
}

}  // namespace
}  // namespace strovia::redact
