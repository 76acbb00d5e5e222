// The words people name a credential with, in the languages and scripts
// they write configuration and notes in, as data: the rules for a value
// written after a credential key are generated from this table, in every
// case convention (snake_case, camelCase, kebab-case, SCREAMING_CASE),
// with a qualifier joined before or after ("db_password", "contrasena_bd").
// Internal to the redact package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strovia::redact::internal {

enum class KeyKind {
  kSecret,  // any literal after it is a secret
  kKey,     // the same, but a word prose puts before other words too ("token", "secret")
  kPin,     // a PIN, a PUK or a passcode: a number of four digits or more
};

// The key-word alternation of the table, as the patterns read text (folded,
// see MatchText: accents dropped, compatibility forms), each word's blanks
// standing for any one of " ", "_", "-", "." or nothing, to be read without
// regard to case. No capturing group.
const std::string& KeyWordAlternation();
// The qualifiers a key word may carry after it ("_db", "-bd", "2"), as an
// alternation to follow a separator; no capturing group.
const std::string& KeyQualifierAlternation();

// The key of `name` (a key as written: "DB_PASSWORD", "contrasenaBd",
// "AuthLDAPBindPassword", "пароль_бд"), read folded: whether it names a
// credential, and of which kind. A name names one when it ends in a word of
// the table, or in one and a qualifier, and the word stands apart from
// what comes before it: at the start, after a separator, as a capitalised
// piece of camel case, or glued to a prefix whose whole is no English word
// ("remotepass", but not "bypass" or "compass").
struct KeyOf {
  bool credential = false;
  KeyKind kind = KeyKind::kSecret;
  // The word is glued to a prefix ("remotepass"), or is one that names more
  // than a credential ("pwd"): a weaker sign of a key.
  bool glued = false;
};
KeyOf CredentialKey(std::string_view name);

// Where the name that ends at byte `end` of `text` begins: back over the
// letters, marks and digits of any script, "_", "." and "-" before it.
size_t NameStart(std::string_view text, size_t end);

// Whether a key of `kind` names what a directive ("AuthLDAPBindPassword x",
// "auth_pass 7193") sets: a password or a PIN, not a token or a key, which
// prose writes before any word.
inline bool NamesAPassword(KeyKind kind) { return kind != KeyKind::kKey; }

// Every word of the table as users write it, a blank between the words of
// a phrase, with its kind.
struct TableWord {
  std::string_view word;
  KeyKind kind;
};
std::vector<TableWord> KeyWordTable();

}  // namespace strovia::redact::internal
