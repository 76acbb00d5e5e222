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
      // On token boundaries only: a longer word is another value.
      {"inside a longer word", "xDunlin@walrus97nrx", "xDunlin@walrus97nrx"},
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

// A value found once is found again however the session writes it later:
// escaped for a URL, HTML or JSON, inside base64, hard-wrapped, or cut
// short.
TEST(KnownSecrets, RepeatsAreFoundInEveryReadingOfTheText) {
  KnownSecrets known;
  known.AddScanned("Authorization: Bearer Vellum2&Crozier#42q");
  // Found by the entropy rule too, whose id the merged finding keeps.
  known.AddScanned("export API_TOKEN=Qz7vKp2LmX9wRt4bNc8dYh3fJs6g");
  ASSERT_FALSE(known.empty());
  const struct {
    std::string name, text, want;
  } cases[] = {
      {"URL-escaped", "GET /login?pw=Vellum2%26Crozier%2342q HTTP/1.1",
       "GET /login?pw=[REDACTED:authorization_header] HTTP/1.1"},
      {"HTML-escaped", "<td>Vellum2&amp;Crozier#42q</td>",
       "<td>[REDACTED:authorization_header]</td>"},
      {"JSON-escaped", R"({"note": "Vellum2&Crozier#42q"})",
       R"({"note": "[REDACTED:authorization_header]"})"},
      // base64 of "ci:Vellum2&Crozier#42q".
      {"inside base64",
       "Basic Y2k6VmVsbHVtMiZDcm96aWVyIzQycQ==", "Basic [REDACTED:authorization_header]"},
      {"wrapped over two lines", "token Qz7vKp2LmX9wRt4b\nNc8dYh3fJs6g done",
       "token [REDACTED:high_entropy_token] done"},
      {"cut short", "using Qz7vKp2LmX9w... for the upload",
       "using [REDACTED:high_entropy_token]... for the upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known.Redact(c.text), c.want);
  }
}

// Only values of credential strength are spread: a placeholder or a word
// found once (the "password" of a local URL) is ordinary text elsewhere.
TEST(KnownSecrets, WordsAndPlaceholdersAreNeverKnown) {
  KnownSecrets known;
  known.AddScanned("psql http://admin:password@localhost:5432/app");
  known.AddScanned("DB_PASSWORD=correcthorsebattery");
  known.AddScanned("db_password: changeme");
  EXPECT_TRUE(known.empty());
  const std::string text = "The password field is required; def login(username, password):";
  EXPECT_EQ(known.Redact(text), text);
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
