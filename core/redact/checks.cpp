// What the rules take for a secret: the accept functions that look at the
// value a rule read and the text around it.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "core/base/text.h"
#include "core/redact/key_words.h"
#include "core/redact/made_of.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

// "The secret ingredient2 is caching": a word after an article or a
// possessive is the noun the label describes, not a value it is given; with
// a colon or a quote it would be one.
bool IsProseNoun(std::string_view value, std::string_view match, std::string_view text) {
  const size_t at = static_cast<size_t>(value.data() - match.data());
  if (match.substr(0, at).find_first_of(":'\"") != std::string_view::npos) return false;
  size_t letters = 0;
  while (letters < value.size() && std::islower(static_cast<unsigned char>(value[letters])))
    ++letters;
  const std::string_view tail = value.substr(letters);
  if (letters < 3 || tail.size() > 2 || !std::all_of(tail.begin(), tail.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return false;
  }
  const size_t begin = static_cast<size_t>(match.data() - text.data());
  std::string_view before = base::TrimSpace(text.substr(0, begin));
  const size_t word = before.find_last_of(" \t\r\n");
  before = word == std::string_view::npos ? before : before.substr(word + 1);
  const std::string lower = base::ToLower(before);
  for (std::string_view determiner :
       {"the", "a", "an", "my", "your", "our", "their", "his", "her", "its", "this", "that"}) {
    if (lower == determiner) return true;
  }
  return false;
}

bool StartsWithOption(std::string_view value) { return !value.empty() && value.front() == '-'; }

// Words that documentation writes where a credential goes.
bool IsStandInWord(std::string_view value) {
  const std::string lower = base::ToLower(value);
  for (std::string_view word :
       {"password", "passwd", "pass", "pwd", "secret", "token", "apikey", "api_key", "string",
        "value", "test", "user", "username", "passphrase", "key", "str", "text"}) {
    if (lower == word) return true;
  }
  return false;
}

// A short word of letters only ("Value", "reset", "ADMIN"): prose, an
// example or a name, unless quoted.
bool IsPlainWord(std::string_view value) {
  return !value.empty() && value.size() < 8 && std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

// Values that stand for a secret without being one: a variable or template
// ("$DB_PASSWORD", "${TOKEN}", "{{ vault.x }}", "%(pw)s", "<your-key>"), a
// masked value ("********"), or a word that code and configuration write
// where a value is optional.
bool IsPlaceholderValue(std::string_view value) {
  if (value.empty()) return true;
  if (std::string_view("$<{%*").find(value.front()) != std::string_view::npos) return true;
  const std::string lower = base::ToLower(value);
  for (std::string_view word :
       {"true", "false", "yes", "no", "null", "none", "nil", "undefined", "on", "off"}) {
    if (lower == word) return true;
  }
  return false;
}

bool HasLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// A word or a constant's name ("undefined", "YOUR_TOKEN", "your-token-here"):
// letters of one case, with underscores or hyphens at most.
bool IsWordOrConstant(std::string_view s) {
  bool lower = false, upper = false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::islower(u)) {
      lower = true;
    } else if (std::isupper(u)) {
      upper = true;
    } else if (c != '_' && c != '-') {
      return false;
    }
  }
  return lower != upper;
}

// A token68 credential: long enough, and neither a placeholder word nor a
// constant's name. Real tokens mix cases or hold digits; base64 of
// "user:pass" does too.
bool LooksLikeHeaderCredential(std::string_view value, std::string_view, std::string_view) {
  return value.size() >= 8 && (HasLetter(value) || HasDigit(value)) && !IsWordOrConstant(value) &&
         !IsPlaceholder(value) && !IsOrdinaryValue(value, "");
}

// The value of an assignment to a secret's name. A quoted value is taken as
// written; an unquoted one may also be code: a call, an index, a member path
// ("process.env.API_KEY"), or, after a blank, a plain name without digits
// ("API_KEY = apiKey", "TOKEN: str"), where .env files and shell exports
// write no blank.
bool LooksLikeAssignedSecret(std::string_view value, std::string_view match,
                             std::string_view text) {
  if (const std::optional<bool> keyed = SecretAfterKey(value, match, text)) return *keyed;
  if (base::RuneCount(value) < 4 || IsPlaceholder(value)) return false;
  if (IsOrdinaryValue(value, AssignedName(value, match))) return false;
  const size_t at = static_cast<size_t>(value.data() - match.data());
  const char before = at > 0 ? match[at - 1] : '\0';
  if (before == '"' || before == '\'') return true;
  if (JudgeKeyedValue(value, match, text) == KeyedValue::kReference &&
      value.find_first_of(".>:") != std::string_view::npos) {
    return false;
  }
  // Unquoted, only an app password holds blanks.
  if (value.find_first_of(" \t") != std::string_view::npos) return IsGroupedAppPassword(value);
  if (value.find_first_of("<>{}") != std::string_view::npos) return false;
  // A call, an index or a member path made of words is code wherever it
  // stands; a bare name only after a blank, where .env files and shell
  // exports write none.
  if (value.find_first_of(".([") != std::string_view::npos ||
      value.find("->") != std::string_view::npos || value.find("::") != std::string_view::npos) {
    return !LooksLikeCode(value);
  }
  return !((before == ' ' || before == '\t') && LooksLikeCode(value));
}

// The password of "-u name:password", unless the pair is a user and group
// ("-u 1000:1000", "-u app:app", as docker and chown take them) or a
// variable.
bool LooksLikeCommandLinePassword(std::string_view value, std::string_view match,
                                  std::string_view) {
  if (IsPlaceholderValue(value) || IsOrdinaryValue(value, "password")) return false;
  std::string_view name = match.substr(0, static_cast<size_t>(value.data() - match.data()) - 1);
  name = name.substr(name.find_last_of(" \t=\"'") + 1);
  auto numeric = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
  };
  return name != value && !(numeric(name) && numeric(value));
}

// A value given to a password option: anything but a placeholder, a number
// or a path, and not the next option (the tool then asks for the password).
bool LooksLikeOptionPassword(std::string_view value, std::string_view, std::string_view) {
  return !StartsWithOption(value) && !IsPlaceholder(value) &&
         value.find("://") == std::string_view::npos && !IsOrdinaryValue(value, "password");
}

// "-u1000:1000" and "-uapp:app" are a user and group, as docker takes them.
bool LooksLikeAttachedPassword(std::string_view value, std::string_view match,
                               std::string_view text) {
  if (!LooksLikeOptionPassword(value, match, text)) return false;
  const size_t u = match.find("-u");
  const std::string_view name =
      match.substr(u + 2, static_cast<size_t>(value.data() - match.data()) - u - 3);
  const bool numeric =
      std::all_of(name.begin(), name.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
      std::all_of(value.begin(), value.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  return name != value && !numeric;
}

// Code passes variables under such names ("password=password",
// "token: authToken", "api_key=self.api_key"); a value in a configuration
// file is a literal. An unquoted value that is itself a name in snake or
// camel case, or holds a secret word, is taken for a variable.
bool LooksLikeMixedCaseSecret(std::string_view value, std::string_view match,
                              std::string_view text) {
  if (const std::optional<bool> keyed = SecretAfterKey(value, match, text)) return *keyed;
  if (!LooksLikeAssignedSecret(value, match, text)) return false;
  // Names that end in "key" hold keys of every kind ("sort_key",
  // "client_key" of a map); only a value of a credential's shape is one.
  const std::string name = base::ToLower(AssignedName(value, match));
  bool named_key = base::HasSuffix(name, "key");
  for (std::string_view word : {"api", "secret", "private", "access", "encryption"}) {
    if (name.find(word) != std::string::npos) named_key = false;
  }
  if (named_key && !IsCredentialShaped(value, 16)) return false;
  const size_t at = static_cast<size_t>(value.data() - match.data());
  const char before = at > 0 ? match[at - 1] : '\0';
  if (before == '"' || before == '\'') return true;
  if (IsGroupedAppPassword(value)) return true;
  // Links, and names in C++ scopes ("stop_token::_Stop_state").
  if (value.find("://") != std::string_view::npos || value.front() == ':') return false;
  // A word alone is prose, an example ("?token=Value") or a name in code.
  if (IsPlainWord(value)) return false;
  // YAML and prose write "password: reset"; a plain word after a colon is
  // no password there, as for the labelled values.
  const std::string_view op = base::TrimSpace(match.substr(0, at));
  if (!op.empty() && op.back() == ':' && !HasDigit(value) &&
      std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
      })) {
    return false;
  }
  // A name in camel or snake case, a member path or a call is a variable
  // when it is made of words ("authToken", "cfg.db_pw"); a random mixed-case
  // value ("ekWLct13rEMU") is none. A single lower-case word is a value, as
  // a shell or a .env file writes one.
  bool pieces = value.find_first_of("_.([") != std::string_view::npos;
  for (size_t i = 1; i < value.size(); ++i) {
    pieces = pieces || (std::islower(static_cast<unsigned char>(value[i - 1])) &&
                        std::isupper(static_cast<unsigned char>(value[i])));
  }
  return !(pieces && LooksLikeCode(value));
}

// Docker's "auth" holds base64 of "user:password"; other "auth" keys hold a
// mode or a scheme.
bool LooksLikeDockerAuth(std::string_view value, std::string_view, std::string_view) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string decoded;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : value) {
    const int v = sextet(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  const size_t colon = decoded.find(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < decoded.size() &&
         std::all_of(decoded.begin(), decoded.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool LooksLikeConnectionPassword(std::string_view value, std::string_view match,
                                 std::string_view text) {
  if (IsPlaceholderValue(value) || IsOrdinaryValue(value, "password")) return false;
  const size_t at = static_cast<size_t>(value.data() - match.data());
  const char before = at > 0 ? match[at - 1] : '\0';
  if (before == '"' || before == '\'') return true;
  // Connection strings hold values with blanks.
  if (value.find_first_of(" \t") != std::string_view::npos) return true;
  // "password = getpass();" and "pwd = process.cwd();" are code.
  return LooksLikeMixedCaseSecret(value, match, text);
}

// Hardware addresses and certificate fingerprints ("01:02:03:0a:0b:0c")
// have the shape of a password-file line; they hold hexadecimal digits and
// colons only.
bool LooksLikePgpassPassword(std::string_view value, std::string_view match, std::string_view) {
  const bool hex_and_colons = std::all_of(match.begin(), match.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 ||
           std::string_view(":'\" \t\r").find(c) != std::string_view::npos;
  });
  // "/etc/shadow" ends its lines in ageing fields: "99999:7:::".
  const bool numbers = std::all_of(value.begin(), value.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == ':';
  });
  return !hex_and_colons && !numbers && base::RuneCount(value) >= 4 && !IsPlaceholderValue(value) &&
         !IsOrdinaryValue(value, "password");
}

bool LooksLikeLabeledSecret(std::string_view value, std::string_view match, std::string_view text) {
  // After a colon or an equals sign the word is a key and the value its
  // own; after a blank alone ("password reset-link") the two may be prose.
  const std::string_view label = match.substr(0, static_cast<size_t>(value.data() - match.data()));
  if (label.find_first_of(":=") != std::string_view::npos) {
    if (const std::optional<bool> keyed = SecretAfterKey(value, match, text)) return *keyed;
  }
  if (value.find_first_of(" \t") != std::string_view::npos) return IsGroupedAppPassword(value);
  if (base::RuneCount(value) < 8) return false;
  if (IsOrdinaryValue(value, "password") || IsProseNoun(value, match, text)) return false;
  // Placeholders and templates: "$DB_PASSWORD", "<your password>", "{{ x }}",
  // "%(pw)s", "********", and what an "=" assignment rule already reads.
  if (std::string_view("$<{%([*=").find(value.front()) != std::string_view::npos) return false;
  // Links ("secret: https://...") and code with calls or indexing.
  if (value.find("://") != std::string_view::npos) return false;
  if (value.find_first_of("{}<>") != std::string_view::npos) return false;
  if (value.find_first_of("()[]") != std::string_view::npos) return !LooksLikeCode(value);

  // "password provision?", "passphrase cache\.$": words with punctuation,
  // no digit among them, are prose or a pattern.
  if (!HasDigit(value)) {
    std::string letters(value);
    for (char& c : letters) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = ' ';
    }
    if (MadeOf(letters) == Makeup::kWords) return false;
  }
  bool letter = false, digit = false, wordish = true;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalpha(u)) {
      letter = true;
    } else if (std::isdigit(u)) {
      digit = true;
    } else if (std::string_view("_.$/-").find(c) == std::string_view::npos) {
      wordish = false;
    }
  }
  // A value with other symbols is no word of prose.
  if (!wordish) return letter || digit;
  // A word, an identifier, a path or a kebab-case name: prose and code put
  // these after "password" ("password reset-link", "password: hashedPassword",
  // "secret: /etc/secrets/db"); a secret mixes letters and digits.
  if (!letter || !digit) return false;
  // A member path such as "process.env.S3_SECRET" is code, even with digits
  // after its first name.
  return !(value.find('.') != std::string_view::npos && LooksLikeCode(value));
}

bool LooksLikeNamedOptionSecret(std::string_view value, std::string_view match,
                                std::string_view text) {
  // A PIN is digits: "--pin 736104".
  const std::string_view name = KeyName(value, match, text);
  const KeyOf key = CredentialKey(name);
  if (key.credential && key.kind == KeyKind::kPin) {
    return KeyedValueIsSecret(value, match, text, key.kind, name);
  }
  // "--secret id=npm,src=.npmrc" names a secret; "--token-url" and links
  // point at one.
  if (StartsWithOption(value) || value.find('=') != std::string_view::npos) return false;
  // A password's own option ("--password click-clack", "-storepass x")
  // takes the password, whatever it is made of; a token's or a key's takes a
  // file or a name as often as the secret.
  if (key.credential && key.kind == KeyKind::kSecret && !key.glued) {
    return KeyedValueIsSecret(value, match, text, key.kind, name);
  }
  return IsCredentialShaped(value, 6);
}

// A string literal where a credential goes: an XML element's text, an
// argument of a call, a SQL password. Templates, stand-in words and
// ordinary values are none.
// A tool's "...PASS" variable, when its name is no English word ("BYPASS",
// "COMPASS"), set to random characters: names of this shape are too many
// to take a word ("MULTIPASS=enabled") for a password.
bool LooksLikeGluedPassSecret(std::string_view value, std::string_view match,
                              std::string_view text) {
  if (const std::optional<bool> keyed = SecretAfterKey(value, match, text)) return *keyed;
  const size_t name_end = match.find_first_of("=:");
  if (name_end == std::string_view::npos || InWordList(base::ToLower(match.substr(0, name_end)))) {
    return false;
  }
  return LooksLikeAssignedSecret(value, match, text) && MadeOf(value) == Makeup::kRandom;
}

// A literal of random characters: code writes words, stand-ins and
// settings ("proxy-handled", "not-needed") where a credential would go.
bool LooksLikeRandomLiteral(std::string_view value, std::string_view match, std::string_view text) {
  return LooksLikeLiteralSecret(value, match, text) && MadeOf(value) == Makeup::kRandom;
}

bool LooksLikeLiteralSecret(std::string_view value, std::string_view, std::string_view) {
  if (base::RuneCount(value) < 4 || IsPlaceholder(value) || IsStandInWord(value)) return false;
  if (IsOrdinaryValue(value, "password")) return false;
  for (std::string_view templ : {"{{", "${", "#{", "%s", "%(", "{0}"}) {
    if (value.find(templ) != std::string_view::npos) return false;
  }
  return true;
}

// Prose is full of words after "is": only a value that mixes three kinds of
// character (upper case, lower case, digits, symbols), digits among them,
// or all four, is taken.
bool LooksLikeProseSecret(std::string_view value, std::string_view match, std::string_view text) {
  // Quoted, the value is the literal the sentence names.
  const auto at = static_cast<size_t>(value.data() - text.data());
  if (at > 0 && std::string_view("\"'`").find(text[at - 1]) != std::string_view::npos) {
    return KeyedValueIsSecret(value, match, text, KeyKind::kSecret, "password");
  }
  if (base::RuneCount(value) < 8 || !LooksLikeLabeledSecret(value, match, text)) return false;
  // Code: escapes, statements, member paths ("process.env.KEY").
  if (value.find_first_of("\\;`") != std::string_view::npos) return false;
  for (size_t dot = value.find('.'); dot != std::string_view::npos;
       dot = value.find('.', dot + 1)) {
    if (dot > 0 && dot + 1 < value.size() &&
        std::isalpha(static_cast<unsigned char>(value[dot - 1])) &&
        std::isalpha(static_cast<unsigned char>(value[dot + 1]))) {
      return false;
    }
  }
  bool upper = false, lower = false, digit = false, symbol = false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    upper = upper || std::isupper(u);
    lower = lower || std::islower(u);
    digit = digit || std::isdigit(u);
    symbol = symbol || (std::ispunct(u) && c != '.' && c != '_');
  }
  const int kinds = upper + lower + digit + symbol;
  return (kinds >= 3 && digit) || kinds == 4;
}

// A user and a password side by side: every kind of character, as
// password rules demand, and no path, fraction or date.
bool LooksLikePairedPassword(std::string_view value, std::string_view, std::string_view) {
  bool upper = false, lower = false, digit = false, symbol = false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    upper = upper || std::isupper(u);
    lower = lower || std::islower(u);
    digit = digit || std::isdigit(u);
    symbol = symbol || std::ispunct(u);
  }
  return upper && lower && digit && symbol && !IsPlaceholderValue(value) &&
         !IsOrdinaryValue(value, "password") && value.find("://") == std::string_view::npos;
}

bool LooksLikeRandomToken(std::string_view value, std::string_view, std::string_view) {
  return HasDigit(value) && HasLetter(value);
}

// "sig=" is a shared access signature in a URL that also carries the
// signed fields (version, expiry, permissions, resource).
bool LooksLikeSASSignature(std::string_view value, std::string_view match, std::string_view text) {
  if (value.size() < 16) return false;
  const size_t at = static_cast<size_t>(match.data() - text.data());
  const size_t from = at > 2048 ? at - 2048 : 0;
  const std::string_view around = text.substr(from, at - from + match.size() + 512);
  const size_t line = around.find_last_of("\r\n \t\"'", at - from);
  const std::string_view url = line == std::string_view::npos ? around : around.substr(line + 1);
  for (std::string_view field : {"sv=", "se=", "sp=", "sr=", "skoid="}) {
    if (url.find(field) != std::string_view::npos) return true;
  }
  return false;
}

// The whole of an assignment of the older rule, from the key word through
// its value: the value after the "=" is judged as every keyed value is. The
// pattern's value stops at a quote, so a call's string argument cuts it
// ("os.environ.get("): a name made of words before a bracket is a call.
bool LooksLikeAssignmentValue(std::string_view value, std::string_view match,
                              std::string_view text) {
  const size_t eq = value.find('=');
  if (eq == std::string_view::npos) return true;
  const std::string_view rest = base::TrimSpace(value.substr(eq + 1));
  if (rest.empty() || rest.front() == '"' || rest.front() == '\'' || rest.front() == '`') {
    return true;
  }
  const size_t bracket = rest.find_first_of("([");
  if (bracket != std::string_view::npos && bracket > 0 && LooksLikeCode(rest.substr(0, bracket))) {
    return false;
  }
  return JudgeKeyedValue(rest, match, text) != KeyedValue::kReference;
}

// The first line of a YAML block under a secret's key: one token of a
// credential's shape (a description or a list is prose).
bool LooksLikeBlockSecret(std::string_view value, std::string_view, std::string_view) {
  return value.find_first_of(" \t") == std::string_view::npos && IsCredentialShaped(value, 8);
}

// A table's cell beside a secret's name: documentation tables write a type,
// a default or a description there.
bool LooksLikeTableSecret(std::string_view value, std::string_view, std::string_view) {
  return value.find_first_of(" \t") == std::string_view::npos && !IsStandInWord(value) &&
         IsCredentialShaped(value, 6);
}

// After a colon or an equals sign, a labelled value; after a verb, prose,
// which asks more of it.
bool LooksLikeForeignSecret(std::string_view value, std::string_view match, std::string_view text) {
  const std::string_view before = match.substr(0, static_cast<size_t>(value.data() - match.data()));
  if (before.find_first_of(":=") != std::string_view::npos) {
    return LooksLikeLabeledSecret(value, match, text);
  }
  return LooksLikeProseSecret(value, match, text);
}

// The password of a call that takes a user and a password by position:
// host names, paths, database names and words sit there too, so only a
// value that is no word and no name counts.
bool LooksLikePositionalPassword(std::string_view value, std::string_view match,
                                 std::string_view text) {
  // A login's or a credential's second argument is its password; a
  // connection's may be a database or a host.
  const std::string call = base::ToLower(match.substr(0, match.find('(')));
  if (!base::HasSuffix(call, "connect") && !base::HasSuffix(call, "connection")) {
    return KeyedValueIsSecret(value, match, text, KeyKind::kSecret, "password");
  }
  if (!LooksLikeLiteralSecret(value, match, text)) return false;
  if (value.find_first_of(" \t") != std::string_view::npos) return false;
  return MadeOf(value) == Makeup::kRandom ||
         (HasDigit(value) && HasLetter(value) && value.find('.') == std::string_view::npos);
}

// A protocol's password verb: what follows is the password, unless it is a
// placeholder, a stand-in word or too short to be one.
bool LooksLikeProtocolPassword(std::string_view value, std::string_view match,
                               std::string_view text) {
  return base::RuneCount(value) >= 4 && !IsStandInWord(value) && !IsPlaceholder(value) &&
         LooksLikeOptionPassword(value, match, text);
}

// What follows "the generated password is": prose writes words there
// ("stored", "shown below"), a tool a random value.
bool LooksLikeAnnouncedPassword(std::string_view value, std::string_view, std::string_view) {
  if (base::RuneCount(value) < 6 || IsPlaceholder(value)) return false;
  if (IsOrdinaryValue(value, "password") || value.find("://") != std::string_view::npos) {
    return false;
  }
  return MadeOf(value) == Makeup::kRandom;
}

// A session cookie's value: long and random ("deleted", "null" and the
// like are none).
bool LooksLikeSessionCookie(std::string_view value, std::string_view, std::string_view) {
  return base::RuneCount(value) >= 12 && !IsPlaceholder(value) && MadeOf(value) == Makeup::kRandom;
}

// The password of a URL: documentation's examples write a placeholder
// there ("user:pass@", "admin:password@localhost").
bool LooksLikeURLPassword(std::string_view value, std::string_view, std::string_view) {
  return !IsPlaceholder(value);
}

// A value after a key of the key-word table, in any syntax; or after a
// name of code's conventions that ends in a secret word the table does not
// hold ("consumer_key", "sort_key"), judged as such names are.
bool LooksLikeKeyedSecret(std::string_view value, std::string_view match, std::string_view text) {
  if (const std::optional<bool> keyed = SecretAfterKey(value, match, text)) return *keyed;
  // Otherwise the match began at a word of the table that its name only
  // holds ("spin", "bypass") or that is no key alone ("pw"), unless the
  // name is one of code's conventions.
  return KeyName(value, match, text).data() >= match.data() && IsCodeNameAssignment(match) &&
         LooksLikeMixedCaseSecret(value, match, text);
}

// A device's secret as its configuration writes it, often already
// obfuscated ("7 0822455D0A16", Juniper's "$9$..."), which is still the
// secret: type 7 and "$9$" decode without a key.
bool LooksLikeDeviceSecret(std::string_view value, std::string_view, std::string_view) {
  const bool crypt = value.size() > 3 && value[0] == '$' && value[2] == '$' &&
                     std::isalnum(static_cast<unsigned char>(value[1])) != 0;
  if (!crypt && IsPlaceholder(value)) return false;
  return base::RuneCount(value) >= 4 && !IsStandInWord(value);
}

// An SNMP community other than the defaults every device ships with.
bool LooksLikeCommunity(std::string_view value, std::string_view match, std::string_view text) {
  const std::string lower = base::ToLower(value);
  return lower != "public" && lower != "private" && LooksLikeOptionPassword(value, match, text);
}

}  // namespace strovia::redact::internal
