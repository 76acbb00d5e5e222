#include "core/redact/known_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/redact/rules.h"
#include "core/redact/table_text.h"

namespace strovia::redact {
namespace {

TEST(KnownSecrets, RepeatsOfAFoundValueAreRedactedWithItsRule) {
  KnownSecrets known;
  known.AddScanned("DB_PASSWORD=Dunlin@walrus97nr");
  // A finding shorter than the least length is no known value.
  known.Add("pin Ab3$xY9", std::vector<Finding>{{"secret_config_key", "high", {4, 11}}});
  ASSERT_FALSE(known.empty());

  const struct {
    std::string name, text, want;
  } cases[] = {
      {"bare repeat", "I tried Dunlin@walrus97nr twice",
       "I tried [REDACTED:secret_env_assignment] twice"},
      {"twice in one text", "Dunlin@walrus97nr/Dunlin@walrus97nr",
       "[REDACTED:secret_env_assignment]/[REDACTED:secret_env_assignment]"},
      {"inside a longer word", "xDunlin@walrus97nrx", "x[REDACTED:secret_env_assignment]x"},
      {"the original still found", "DB_PASSWORD=Dunlin@walrus97nr",
       "DB_PASSWORD=[REDACTED:secret_env_assignment]"},
      {"a part of it is not the value", "Dunlin@walrus", "Dunlin@walrus"},
      {"a short value is not known", "pin again Ab3$xY9", "pin again Ab3$xY9"},
      {"other secrets found as ever", "key AKIAQX7T3MZP5LW2RB4K", "key [REDACTED:aws_access_key]"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known.Redact(c.text), c.want);
  }

  // Nothing known: as the scanner alone.
  const KnownSecrets none;
  EXPECT_EQ(none.Redact("I tried Dunlin@walrus97nr"), "I tried Dunlin@walrus97nr");
  EXPECT_EQ(none.Redact("key AKIAQX7T3MZP5LW2RB4K"), RedactStandard("key AKIAQX7T3MZP5LW2RB4K"));
}

TEST(KnownSecrets, WithMergesRepeatsIntoTheGivenFindings) {
  KnownSecrets known;
  known.AddScanned("DB_PASSWORD=Dunlin@walrus97nr");
  const std::string text = "Dunlin@walrus97nr and AKIAQX7T3MZP5LW2RB4K";
  const std::vector<Finding> got = known.With(text, StandardScanner().Scan(text));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RuleID, "secret_env_assignment");
  EXPECT_EQ(got[0].Span.Start, 0);
  EXPECT_EQ(got[0].Span.End, 17);
  EXPECT_EQ(got[1].RuleID, "aws_access_key");
}

// The version follows the tables: every rule's id and pattern and every
// level's settings are in the text it is the digest of, so a change to any
// of them is a new version.
TEST(RuleTableVersion, IsADigestOfEveryRule) {
  const std::string_view text = internal::DecisionTablesText();
  for (const internal::Rule* r : internal::AllRules()) {
    SCOPED_TRACE(std::string(r->id));
    EXPECT_NE(text.find("id=" + std::string(r->id)), std::string_view::npos);
    EXPECT_NE(text.find("pattern=" + r->pattern), std::string_view::npos);
    if (!r->needles.empty()) {
      EXPECT_NE(text.find("needles=" + std::string(r->needles)), std::string_view::npos);
    }
  }
  EXPECT_NE(text.find("entropy_threshold=4.2"), std::string_view::npos) << text;
  EXPECT_NE(text.find("entropy_threshold=3.7"), std::string_view::npos) << text;

  const std::string_view version = RuleTableVersion();
  ASSERT_EQ(version.size(), 16u);
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string_view::npos) << version;
  EXPECT_EQ(RuleTableVersion().data(), version.data());  // computed once
}

}  // namespace
}  // namespace strovia::redact
