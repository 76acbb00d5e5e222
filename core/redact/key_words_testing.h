// The key-word family, generated: every word of the key-word table in every
// case convention (with a qualifier before or after it), each convention
// in three syntaxes and quotings in turn, so that across the table every
// pair of syntax and convention is met; and the same keys before what is
// no literal (a reference in code, a placeholder, a PIN key's short
// number). key_words_test.cpp holds the scanner to them; the golden file
// pins their findings.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "core/redact/key_words.h"

namespace strovia::redact::testing {

// A generated case: `text` holds its value at [value_at, value_at +
// value_size) (empty for a text that must stay whole).
struct KeyWordCase {
  std::string word;  // the table's word
  std::string text;
  size_t value_at = 0, value_size = 0;
};

// The word's first character in upper case, the rest as it stands.
inline std::string Capitalised(std::string_view word) {
  const base::Rune r = base::DecodeRune(word, 0);
  return base::ToUpper(word.substr(0, static_cast<size_t>(r.width))) +
         std::string(word.substr(static_cast<size_t>(r.width)));
}

// A key word written in each case convention, with and without a
// qualifier before or after it.
inline std::vector<std::string> Conventions(std::string_view word) {
  const std::vector<std::string_view> parts = base::Fields(word);
  std::string snake, kebab, camel;
  for (size_t i = 0; i < parts.size(); ++i) {
    snake += (i ? "_" : "") + std::string(parts[i]);
    kebab += (i ? "-" : "") + std::string(parts[i]);
    camel += i ? Capitalised(parts[i]) : std::string(parts[i]);
  }
  std::vector<std::string> out = {snake,
                                  kebab,
                                  camel,
                                  base::ToUpper(snake),
                                  "db_" + snake,
                                  snake + "_bd",
                                  "app" + Capitalised(camel),
                                  "DB_" + base::ToUpper(snake)};
  // Words written apart, as prose and YAML write them ("API key: x").
  if (parts.size() > 1) out.push_back(Capitalised(word));
  return out;
}

struct KeySyntax {
  std::string_view name;
  std::string_view form;  // {k} the key, {v} the value
};

inline constexpr KeySyntax kKeySyntaxes[] = {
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

inline std::string FillForm(std::string_view form, const std::string& key,
                            const std::string& value) {
  return base::ReplaceAll(base::ReplaceAll(form, "{k}", key), "{v}", value);
}

// Every word's values after its keys, which must be found whole.
inline const std::vector<KeyWordCase>& KeyWordLiteralCases() {
  static const std::vector<KeyWordCase> cases = [] {
    std::vector<KeyWordCase> out;
    for (const internal::TableWord& w : internal::KeyWordTable()) {
      const std::vector<std::string> values =
          w.kind == internal::KeyKind::kPin
              ? std::vector<std::string>{"7193", "583921"}
              : std::vector<std::string>{"Lighthouse-Keeper", "Kq7#vB2nXz9"};
      const std::vector<std::string> keys = Conventions(w.word);
      for (size_t c = 0; c < keys.size(); ++c) {
        // "pw" alone is no key (CredentialKey); "db_pw" and "appPw" are.
        if (base::ToLower(keys[c]) == "pw") continue;
        for (size_t turn = 0; turn < 3; ++turn) {
          const KeySyntax& s = kKeySyntaxes[(c + turn * 4 + out.size()) % std::size(kKeySyntaxes)];
          for (const std::string& value : values) {
            std::string text = FillForm(s.form, keys[c], value);
            const size_t at = text.find(value, text.find(keys[c]) + keys[c].size());
            out.push_back({std::string(w.word), std::move(text), at, value.size()});
          }
        }
      }
    }
    return out;
  }();
  return cases;
}

// The same keys before what is no literal, which must stay whole.
inline const std::vector<KeyWordCase>& KeyWordReferenceCases() {
  static const std::vector<KeyWordCase> cases = [] {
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
    std::vector<KeyWordCase> out;
    for (const internal::TableWord& w : internal::KeyWordTable()) {
      for (const std::string& key : Conventions(w.word)) {
        // Code names nothing in kebab case or with blanks.
        if (key.find_first_of("- ") != std::string::npos) continue;
        for (std::string_view form : kForms) {
          out.push_back({std::string(w.word), base::ReplaceAll(form, "{k}", key)});
        }
      }
    }
    return out;
  }();
  return cases;
}

}  // namespace strovia::redact::testing
