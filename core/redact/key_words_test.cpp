// Every key word of the table, in every case convention, syntax and
// quoting, finds the value after it whole;
// references in code and placeholders after the same keys stay whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/redact/key_words.h"
#include "core/redact/redact.h"

namespace strovia::redact {
namespace {

using internal::KeyKind;

// The word's first character in upper case, the rest as it stands.
std::string Capitalised(std::string_view word) {
  const base::Rune r = base::DecodeRune(word, 0);
  return base::ToUpper(word.substr(0, static_cast<size_t>(r.width))) +
         std::string(word.substr(static_cast<size_t>(r.width)));
}

// A key word written in each case convention, with and without a
// qualifier before or after it.
std::vector<std::string> Conventions(std::string_view word) {
  const std::vector<std::string_view> parts = base::Fields(word);
  std::string snake, kebab, camel;
  for (size_t i = 0; i < parts.size(); ++i) {
    snake += (i ? "_" : "") + std::string(parts[i]);
    kebab += (i ? "-" : "") + std::string(parts[i]);
    camel += i ? Capitalised(parts[i]) : std::string(parts[i]);
  }
  return {snake,
          kebab,
          camel,
          base::ToUpper(snake),
          "db_" + snake,
          snake + "_bd",
          "app" + Capitalised(camel),
          "DB_" + base::ToUpper(snake)};
}

struct Syntax {
  std::string_view name;
  std::string_view form;  // {k} the key, {v} the value
};

constexpr Syntax kSyntaxes[] = {
    {"YAML", "{k}: {v}"},
    {"YAML, double quotes", "{k}: \"{v}\""},
    {"YAML, single quotes", "  {k}: '{v}'"},
    {".env", "{k}={v}"},
    {".env, double quotes", "export {k}=\"{v}\""},
    {"INI", "{k} = {v}"},
    {"TOML", "{k} = \"{v}\""},
    {"JSON", "{\"{k}\": \"{v}\"}"},
    {"properties", "spring.datasource.{k}={v}"},
    {"code, quoted", "const {k} = \"{v}\";"},
    {"PHP array", "$cfg['{k}'] => '{v}',"},
};

std::string Fill(std::string_view form, const std::string& key, const std::string& value) {
  return base::ReplaceAll(base::ReplaceAll(form, "{k}", key), "{v}", value);
}

// Whether `value`, at its place after the key, is under a marker.
void ExpectValueHidden(const std::string& text, const std::string& key, const std::string& value) {
  const size_t at = text.find(value, text.find(key) + key.size());
  ASSERT_NE(at, std::string::npos);
  bool whole = false;
  for (const Finding& f : StandardScanner().Scan(text)) {
    whole = whole || (f.Span.Start <= static_cast<int64_t>(at) &&
                      f.Span.End >= static_cast<int64_t>(at + value.size()));
  }
  EXPECT_TRUE(whole) << RedactStandard(text);
}

TEST(KeyWords, EveryWordInEveryConventionSyntaxAndQuotingHidesItsValue) {
  size_t cases = 0;
  for (const internal::TableWord& w : internal::KeyWordTable()) {
    const std::vector<std::string> values =
        w.kind == KeyKind::kPin ? std::vector<std::string>{"7193", "583921"}
                                : std::vector<std::string>{"Lighthouse-Keeper", "Kq7#vB2nXz9"};
    // Each convention in three syntaxes, turn by turn, so that every pair
    // of syntax and convention is met across the table's words.
    const std::vector<std::string> keys = Conventions(w.word);
    for (size_t c = 0; c < keys.size(); ++c) {
      for (size_t turn = 0; turn < 3; ++turn) {
        const Syntax& s = kSyntaxes[(c + turn * 4 + cases) % std::size(kSyntaxes)];
        for (const std::string& value : values) {
          const std::string text = Fill(s.form, keys[c], value);
          SCOPED_TRACE(fmt::format("{} ({}): {}", w.word, s.name, text));
          ExpectValueHidden(text, keys[c], value);
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(cases, 1000u);
}

// The same keys before what is no literal: a reference in code, a
// placeholder, a PIN key's short number, prose after the word.
TEST(KeyWords, ReferencesPlaceholdersAndProseStayWhole) {
  constexpr std::string_view kForms[] = {
      "{k} = this.currentValue;",
      "{k}: ${SECRET_VALUE}",
      "{k}: \"<your-value>\"",
      "{k} = get_value(config)",
      "{k}: hashedValue",
      "{k}: \"\"",
      "{k} = settings.{k};",
      "{k}: 17",
      "{k}: null",
  };
  for (const internal::TableWord& w : internal::KeyWordTable()) {
    for (const std::string& key : Conventions(w.word)) {
      // Code names nothing in kebab case.
      if (key.find('-') != std::string::npos) continue;
      for (std::string_view form : kForms) {
        const std::string text = base::ReplaceAll(form, "{k}", key);
        SCOPED_TRACE(text);
        EXPECT_EQ(RedactStandard(text), text);
      }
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::CredentialKey(c.name).credential, c.key);
  }
}

}  // namespace
}  // namespace strovia::redact
