/*
 * Holds the redactor to its samples at two levels. The first test sends each text of the shared
 * family table through RedactStandard and compares the entire output, so both a missed secret and
 * an extra redaction fail. The second skips the scanner and asks MadeOf and IsCredentialStrength
 * about single bare values.
 */
#include <gtest/gtest.h>

#include "core/redact/made_of.h"
#include "core/redact/marked_testing.h"
#include "core/redact/redact.h"
#include "core/redact/value_families_testing.h"

namespace strovia::redact {
namespace {

TEST(ValueFamilies, EachFindsItsSecretsWholeAndLeavesItsLookAlikes) {
  for (const testing::ValueFamily& f : testing::ValueFamilies()) {
    SCOPED_TRACE(f.name);
    for (const std::string& marked : f.finds) {
      const auto [text, want] = testing::Expand(marked, f.rule);
      SCOPED_TRACE(text);
      // Comparing the full string also pins the text around the secret, which must come through
      // unchanged.
      EXPECT_EQ(RedactStandard(text), want);
    }
    for (const std::string& text : f.leaves) {
      SCOPED_TRACE(text);
      // No rule is named here: a look-alike fails if any rule touches it, not just the family's
      // own.
      EXPECT_EQ(RedactStandard(text), text);
    }
  }
}

TEST(MadeOf, TellsWordsFromRandomCharacters) {
  using internal::Makeup;
  const struct {
    std::string_view value;
    Makeup want;
  } cases[] = {
      {"authToken", Makeup::kWords},
      {"ossl_check_OSSL_CMP_CERTSTATUS_sk_type", Makeup::kWords},
      {"org/en-US/docs/Web/JavaScript/Reference", Makeup::kWords},
      {"HTTPServerConfig", Makeup::kWords},
      {"ekWLct13rEMU", Makeup::kRandom},
      {"Vellum2&Crozier#42q", Makeup::kRandom},
      {"Qm9vZ2xlLXNpZ25pbmctc2VjcmV0", Makeup::kRandom},
      {"password", Makeup::kPlaceholder},
      {"changeme", Makeup::kPlaceholder},
      {"${DB_PASSWORD}", Makeup::kPlaceholder},
      {"<token>", Makeup::kPlaceholder},
      {"xxxxxxxx", Makeup::kPlaceholder},
      {"***", Makeup::kPlaceholder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(internal::MadeOf(c.value), c.want);
  }
  EXPECT_TRUE(internal::IsCredentialStrength("ekWLct13rEMU"));
  EXPECT_TRUE(internal::IsCredentialStrength("Vellum2&Crozier#42q"));
  EXPECT_FALSE(internal::IsCredentialStrength("password"));
  // False here does not mean the scanner leaves such words alone: after a credential key, the
  // table has "lighthouse" and "summer-breeze-2024" redacted.
  EXPECT_FALSE(internal::IsCredentialStrength("correct-horse-battery-staple"));
  EXPECT_FALSE(internal::IsCredentialStrength("static_cast<X5&&>(x5)"));
  EXPECT_FALSE(internal::IsCredentialStrength("abc12"));
  // Words with digits between them are a made-up password; digits only at
  // an end, or a name joined by separators, are not.
  EXPECT_TRUE(internal::IsCredentialStrength("Heron55pebble22x"));
  EXPECT_FALSE(internal::IsCredentialStrength("Password2024"));
  EXPECT_FALSE(internal::IsCredentialStrength("utf8_general_ci"));
}

}  // namespace
}  // namespace strovia::redact
