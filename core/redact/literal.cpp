// Literal against reference: what a value written after a credential key
// is. Every rule that reads a value after a key asks this, and only this
// decides whether an unquoted value is code.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/redact/key_words.h"
#include "core/redact/made_of.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// Types and words of code that stand where a value does in a declaration
// ("token: str", "password: String", "secret = None").
bool IsTypeOrKeyword(std::string_view value) {
  static constexpr std::string_view kWords[] = {
      "str",        "string",    "int",          "bool",         "boolean",  "bytes",    "char",
      "number",     "any",       "unknown",      "object",       "text",     "buffer",   "optional",
      "option",     "secretstr", "secretstring", "securestring", "required", "this",     "self",
      "new",        "function",  "lambda",       "await",        "async",    "typeof",   "void",
      "not-needed", "unused",    "unset",        "disabled",     "nothing",  "optional", "function",
  };
  const std::string lower = base::ToLower(value);
  return std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords);
}

// "hashedPassword", "authToken": a name in camel case whose pieces are words.
bool IsCamelName(std::string_view value) {
  if (value.empty() || !std::islower(static_cast<unsigned char>(value.front()))) return false;
  bool hump = false;
  for (size_t i = 1; i < value.size(); ++i) {
    hump = hump || (std::islower(static_cast<unsigned char>(value[i - 1])) &&
                    std::isupper(static_cast<unsigned char>(value[i])));
  }
  return hump && MadeOf(value) == Makeup::kWords;
}

// A name that holds a credential's word ("user_password", "API_TOKEN",
// "tok"): code passes credentials under such names.
bool NamesACredential(std::string_view value) {
  const std::string lower = base::ToLower(value);
  for (std::string_view word : {"pass", "pwd", "secret", "token", "key", "auth", "cred"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// nsswitch.conf names its sources after a database ("passwd: files
// systemd").
bool IsNameServiceList(const std::vector<std::string_view>& words) {
  static constexpr std::string_view kSources[] = {"files",
                                                  "systemd",
                                                  "db",
                                                  "nis",
                                                  "nisplus",
                                                  "ldap",
                                                  "sss",
                                                  "compat",
                                                  "dns",
                                                  "winbind",
                                                  "resolve",
                                                  "myhostname",
                                                  "mymachines",
                                                  "hesiod",
                                                  "mdns4_minimal",
                                                  "[notfound=return]"};
  return std::all_of(words.begin(), words.end(), [](std::string_view w) {
    return std::find(std::begin(kSources), std::end(kSources), w) != std::end(kSources);
  });
}

// An "=" after the value (not "==") makes it the type of a declaration.
bool DeclaresType(std::string_view value, std::string_view text) {
  const auto end = static_cast<size_t>(value.data() - text.data()) + value.size();
  size_t k = end;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  return k < text.size() && text[k] == '=' && (k + 1 >= text.size() || text[k + 1] != '=');
}

// "settings.CLAVE", "cfg->db_pw", "this.currToken": names joined by
// members, the last of which names a credential.
bool IsMemberPathToCredential(std::string_view value) {
  std::string path(value);
  path = base::ReplaceAll(base::ReplaceAll(path, "->", "."), "::", ".");
  const std::vector<std::string_view> names = base::Split(path, ".");
  if (names.size() < 2) return false;
  for (std::string_view n : names) {
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) {
          return NameChar(c) || static_cast<unsigned char>(c) >= 0x80;
        })) {
      return false;
    }
  }
  if (std::any_of(names[0].begin(), names[0].end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return false;
  }
  return NamesACredential(names.back()) || CredentialKey(names.back()).credential;
}

// "self.token = x", "this.password = x": a member of an object set in a
// method, which is code whatever follows.
bool KeyOfReceiver(std::string_view key) {
  for (std::string_view receiver : {"self.", "this.", "cls.", "me."}) {
    if (base::HasPrefix(key, receiver)) return true;
  }
  return false;
}

// A line of code beside a configuration's: one that opens, closes or ends
// a block or a statement ("else:", "{", "};", "return x"). A configuration
// file's lines are keys, sections and comments.
bool IsCodeLine(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return false;
  if (std::string_view("{};(").find(line.back()) != std::string_view::npos) return true;
  for (std::string_view statement :
       {"return ", "yield ", "def ",   "if ",      "elif ", "else",   "for ",
        "while ",  "try:",   "except", "finally:", "with ", "class ", "import ",
        "func ",   "fn ",    "let ",   "const ",   "var ",  "}",      "//"}) {
    if (base::HasPrefix(line, statement)) return true;
  }
  return false;
}

// '"sk-ant-" + x', '"abc" .. suffix': a quoted piece of a concatenation,
// which is part of a value, not the value.
bool Concatenated(std::string_view value, std::string_view text) {
  size_t k = static_cast<size_t>(value.data() - text.data()) + value.size() + 1;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  if (k >= text.size()) return false;
  if (text[k] == '+') return k + 1 >= text.size() || (text[k + 1] != '=' && text[k + 1] != '+');
  return text.substr(k).starts_with("..") || text.substr(k).starts_with(". ");
}

// "apiKey: 'ollama'" beside "ollamaBaseUrl", "OLLAMA_HOST": a word that
// names what the names around it name (the service, the tool) is what a
// client sends where a server takes any key, not a credential.
bool NamedAround(std::string_view value, std::string_view text) {
  if (value.size() < 3 || value.size() > 24 || !std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
      })) {
    return false;
  }
  const auto at = static_cast<size_t>(value.data() - text.data());
  constexpr size_t kAround = 400;
  const size_t from = at > kAround ? at - kAround : 0;
  const std::string_view around = text.substr(from, at - from + value.size() + kAround);
  const std::string lower = base::AsciiLower(around);
  const std::string word = base::AsciiLower(value);
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  for (size_t k = lower.find(word); k != std::string::npos; k = lower.find(word, k + 1)) {
    if (from + k == at) continue;
    const size_t end = k + word.size();
    const char before = k > 0 ? around[k - 1] : ' ';
    const char after = end < around.size() ? around[end] : ' ';
    // A piece of a longer name: it starts and ends where a piece does.
    const bool starts = !letter(before) || (upper(around[k]) && !upper(before));
    const bool ends = !letter(after) || (upper(after) && !upper(around[end - 1]));
    const bool longer = NameChar(before) || NameChar(after);
    if (starts && ends && longer) return true;
  }
  return false;
}

// A line ends at a line feed, or at one written as an escape ("\n" in a
// JSON string), as a transcript's tool output holds a file.
size_t BreakBefore(std::string_view text, size_t at) {
  if (at >= 1 && text[at - 1] == '\n') return 1;
  if (at >= 2 && text[at - 2] == '\\' && text[at - 1] == 'n' && (at < 3 || text[at - 3] != '\\')) {
    return 2;
  }
  return 0;
}

// The line of `text` that holds byte `at`.
std::string_view LineAt(std::string_view text, size_t at) {
  size_t from = std::min(at, text.size());
  while (from > 0 && BreakBefore(text, from) == 0) --from;
  size_t to = std::min(at, text.size());
  while (to < text.size() && text[to] != '\n' &&
         !(text[to] == '\\' && to + 1 < text.size() && text[to + 1] == 'n' &&
           BreakBefore(text, to + 2) == 2)) {
    ++to;
  }
  return text.substr(from, to - from);
}

// Whether the line before or after `line` in `text` is code.
// Blank lines and comments between are passed over, a few at most.
bool BesideCode(std::string_view line, std::string_view text) {
  constexpr int kPassedOver = 3;
  auto passed_over = [](std::string_view l) {
    l = base::TrimSpace(l);
    return l.empty() || l.front() == '#' || base::HasPrefix(l, "//");
  };
  std::string_view l = line;
  for (int n = 0; n <= kPassedOver; ++n) {
    const auto from = static_cast<size_t>(l.data() - text.data());
    const size_t before = BreakBefore(text, from);
    if (before == 0) break;
    l = LineAt(text, from - before);
    if (IsCodeLine(l)) return true;
    if (!passed_over(l)) break;
  }
  l = line;
  for (int n = 0; n <= kPassedOver; ++n) {
    const size_t to = static_cast<size_t>(l.data() - text.data()) + l.size();
    if (to >= text.size()) break;
    const size_t next = to + (text[to] == '\n' ? 1 : 2);
    if (next > text.size()) break;
    l = LineAt(text, next);
    if (IsCodeLine(l)) return true;
    if (!passed_over(l)) break;
  }
  return false;
}

// ":param token: ...", "@param password ...": a documentation field,
// which a description follows.
bool InDocumentationField(size_t key_start, std::string_view text) {
  const std::string_view line = LineAt(text, key_start);
  const std::string_view before =
      base::TrimSpace(line.substr(0, key_start - static_cast<size_t>(line.data() - text.data())));
  for (std::string_view field : {":param", ":type", ":arg", ":key", "@param", "@arg"}) {
    if (base::HasSuffix(before, field)) return true;
  }
  return false;
}

// Whether the line that holds `at` starts there, after its indentation,
// an "export" or "set", a list's dash and a quote.
bool StartsItsLine(size_t at, std::string_view text) {
  std::string_view rest = LineAt(text, at);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  for (std::string_view lead : {"- ", "export ", "set ", "ENV ", "env ", "SET "}) {
    if (base::HasPrefix(rest, lead)) rest.remove_prefix(lead.size());
  }
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  return text.data() + at == rest.data();
}

// Configuration rather than code: the key starts its line (after its
// indentation, a list's dash, "export" or "set"), no member of an object
// is set, no line of code stands beside it, and nothing but a comment
// follows the value.
bool InConfiguration(std::string_view value, size_t key_start, std::string_view text) {
  if (!StartsItsLine(key_start, text)) return false;
  const std::string_view line = LineAt(text, key_start);
  // YAML's colon takes a blank after it: "Password:reset" is a label.
  const auto at = static_cast<size_t>(value.data() - text.data());
  if (at > 0 && text[at - 1] == ':') return false;
  if (KeyOfReceiver(text.substr(key_start))) return false;
  const auto value_end = static_cast<size_t>(value.data() - line.data()) + value.size();
  const std::string_view after =
      base::TrimSpace(value_end <= line.size() ? line.substr(value_end) : std::string_view());
  if (!after.empty() && after.front() != '#') return false;
  return !BesideCode(line, text);
}

}  // namespace

namespace {
// JudgeKeyedValue of a value not empty, before placeholders are told.
KeyedValue JudgeWritten(std::string_view value, std::string_view match, std::string_view text);
}  // namespace

std::string_view KeyName(std::string_view value, std::string_view match, std::string_view text) {
  const auto match_at = static_cast<size_t>(match.data() - text.data());
  size_t end = static_cast<size_t>(value.data() - text.data());
  while (end > match_at &&
         std::string_view(" \t:=>?\"'`]").find(text[end - 1]) != std::string_view::npos) {
    --end;
  }
  size_t start = NameStart(text, end);
  // "password: String = x": the name is the one before the declared type.
  size_t k = start;
  while (k > match_at && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  const auto value_at = static_cast<size_t>(value.data() - text.data());
  if (k > match_at && text[k - 1] == ':' &&
      text.substr(end, value_at - end).find('=') != std::string_view::npos) {
    size_t j = k - 1;
    while (j > match_at && (text[j - 1] == ' ' || text[j - 1] == '\t')) --j;
    if (NameStart(text, j) < j) {
      end = j;
      start = NameStart(text, j);
    }
  }
  return text.substr(start, end - start);
}

KeyedValue JudgeKeyedValue(std::string_view value, std::string_view match, std::string_view text) {
  value = base::TrimSpace(value);
  if (value.empty()) return KeyedValue::kPlaceholder;
  // Code first: "String.Other" is a member path, whatever its words.
  const KeyedValue judged = JudgeWritten(value, match, text);
  return judged == KeyedValue::kLiteral && IsPlaceholder(value) ? KeyedValue::kPlaceholder : judged;
}

namespace {

KeyedValue JudgeWritten(std::string_view value, std::string_view match, std::string_view text) {
  const auto at = static_cast<size_t>(value.data() - text.data());
  const char before = at > 0 && at <= text.size() ? text[at - 1] : '\0';
  if (before == '"' || before == '\'' || before == '`') {
    if (Concatenated(value, text)) return KeyedValue::kReference;
    if (NamedAround(value, text)) return KeyedValue::kPlaceholder;
    return KeyedValue::kLiteral;
  }

  // Unquoted. A statement's end after it is no part of it.
  std::string_view bare = value;
  while (!bare.empty() && std::string_view(";,)").find(bare.back()) != std::string_view::npos) {
    bare.remove_suffix(1);
  }
  if (bare.empty()) return KeyedValue::kPlaceholder;
  // "smtpPassword: String? = ...": a declared type, the value after it.
  std::string_view type = bare;
  while (!type.empty() && (type.back() == '?' || type.back() == '!')) type.remove_suffix(1);
  if (IsTypeOrKeyword(type) || DeclaresType(value, text)) return KeyedValue::kReference;
  // "multi_pass::clear_queue", Ruby's ":login": a scope or a symbol.
  if (bare.front() == ':') return KeyedValue::kReference;
  const std::string_view key = KeyName(value, match, text);
  const auto key_start = static_cast<size_t>(key.data() - text.data());
  if (KeyOfReceiver(key) || InDocumentationField(key_start, text)) return KeyedValue::kReference;
  // "VPass: Pcchar;": a declaration of code ends so; YAML has no ";".
  const auto value_end = at + value.size();
  if ((value.back() == ';' || (value_end < text.size() && text[value_end] == ';')) &&
      text.substr(key_start, at - key_start).find(':') != std::string_view::npos) {
    return KeyedValue::kReference;
  }
  const bool configuration = InConfiguration(value, key_start, text);
  // Words with blanks between them: a value of a configuration line, or
  // prose.
  if (bare.find_first_of(" \t") != std::string_view::npos) {
    if (IsGroupedAppPassword(bare)) return KeyedValue::kLiteral;
    if (!configuration) return KeyedValue::kReference;
    const std::vector<std::string_view> words = base::Fields(bare);
    if (words.size() > 4 || IsNameServiceList(words)) return KeyedValue::kReference;
    for (std::string_view w : words) {
      // Operators and member paths: an expression.
      if (w.find_first_of(".(|&+?=!") != std::string_view::npos) return KeyedValue::kReference;
      const std::string lower = base::ToLower(w);
      for (std::string_view function :
           {"the",  "a",   "an",   "is",   "are",  "to",   "of",  "in",  "for", "from",
            "with", "not", "see",  "use",  "your", "same", "as",  "and", "or",  "by",
            "on",   "at",  "this", "that", "it",   "be",   "set", "if",  "no",  "none"}) {
        if (lower == function) return KeyedValue::kReference;
      }
      if (w.back() == '.' || w.back() == ':' || w.back() == '?') return KeyedValue::kReference;
    }
    return KeyedValue::kLiteral;
  }
  if (IsMemberPathToCredential(bare)) return KeyedValue::kReference;
  // "KEY=value" with nothing between: a .env file, a shell's variable, a
  // query string.
  const bool glued = before == '=' && at >= 2 && text[at - 2] != ' ' && text[at - 2] != '\t';
  // A generic type or markup in code ("PassInfoMixin<GVNHoistPass>").
  if (!configuration && !glued && bare.find_first_of("<>{}") != std::string_view::npos) {
    return KeyedValue::kReference;
  }
  // A member path, a call, an index or an expression of names.
  if (bare.find_first_of(".([") != std::string_view::npos ||
      bare.find("->") != std::string_view::npos || bare.find("::") != std::string_view::npos ||
      std::string_view("&*!@").find(bare.front()) != std::string_view::npos) {
    return LooksLikeCode(bare) ? KeyedValue::kReference : KeyedValue::kLiteral;
  }
  const bool name = std::all_of(bare.begin(), bare.end(), NameChar) &&
                    !std::isdigit(static_cast<unsigned char>(bare.front()));
  if (!name) return KeyedValue::kLiteral;
  // "password=password", "db_password = dbPassword": a variable of code,
  // where its name is made of words ("S3cr3tPassw0rd" is none).
  if ((NamesACredential(bare) && LooksLikeCode(bare)) || IsCamelName(bare)) {
    return KeyedValue::kReference;
  }
  if (configuration) return KeyedValue::kLiteral;
  if (bare.size() <= 3) return KeyedValue::kReference;
  if (glued) return KeyedValue::kLiteral;
  // A name in code or prose: a variable or a word, unless it is no name a
  // programmer writes ("hunter2x", "ekWLct13rEMU"), which only a value is.
  const bool letters = std::all_of(bare.begin(), bare.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
  return letters || LooksLikeCode(bare) ? KeyedValue::kReference : KeyedValue::kLiteral;
}

}  // namespace

bool KeyedValueIsSecret(std::string_view value, std::string_view match, std::string_view text,
                        KeyKind kind, std::string_view name) {
  if (kind == KeyKind::kPin) {
    return value.size() >= 4 && value.size() <= 12 &&
           std::all_of(value.begin(), value.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
           !IsOrdinaryValue(value, "pin");
  }
  if (base::RuneCount(value) < 4 || IsOrdinaryValue(value, name)) return false;
  return JudgeKeyedValue(value, match, text) == KeyedValue::kLiteral;
}

std::optional<bool> SecretAfterKey(std::string_view value, std::string_view match,
                                   std::string_view text) {
  std::string_view name = KeyName(value, match, text);
  KeyOf key = CredentialKey(name);
  // Keys of words written apart ("API key", "mot de passe", "كلمة المرور"):
  // the words before the last, a blank between each.
  constexpr int kMostWordsApart = 3;
  for (int words = 0; !key.credential && words < kMostWordsApart; ++words) {
    auto start = static_cast<size_t>(name.data() - text.data());
    if (start < 2 || text[start - 1] != ' ') break;
    const size_t word = NameStart(text, start - 1);
    if (word == start - 1) break;
    name = text.substr(word, static_cast<size_t>(name.data() - text.data()) + name.size() - word);
    key = CredentialKey(name);
  }
  if (!key.credential) return std::nullopt;
  const auto name_start = static_cast<size_t>(name.data() - text.data());
  // A marker's rule name ("[REDACTED:command_line_password]") is no key.
  const std::string_view before_name = text.substr(0, name_start);
  if (before_name.ends_with("[REDACTED:") || before_name.ends_with("[PURGED:")) return false;
  // "$password = ...", "@token = ...": a variable of a script is given a
  // value only in quotes; "$PASS" = "x" compares.
  const char sigil = name_start > 0 ? text[name_start - 1] : '\0';
  const auto value_at = static_cast<size_t>(value.data() - text.data());
  const std::string_view between =
      text.substr(name_start + name.size(), value_at - name_start - name.size());
  if ((sigil == '$' || sigil == '@') &&
      (between.empty() || between.find_first_of("\"'") != between.size() - 1)) {
    return false;
  }
  // A key without an operator ("AuthLDAPBindPassword x", "auth_pass 7193")
  // or glued to a word ("remotepass=x") says less: it names a password or a
  // PIN, and a word alone after it ("Password reset", "MULTIPASS=enabled")
  // is prose or a setting unless quoted.
  const bool directive = between.find_first_of("=:") == std::string_view::npos;
  if (directive && (!NamesAPassword(key.kind) || !StartsItsLine(name_start, text))) return false;
  const char quote = value_at > 0 ? text[value_at - 1] : '\0';
  const bool quoted = quote == '"' || quote == '\'' || quote == '`';
  if ((directive || key.glued) && !quoted && key.kind != KeyKind::kPin &&
      std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == ' ' || c == '\t';
      })) {
    return false;
  }
  // "operator++(int);", "proxy_pass backend;": a statement or a server's
  // directive ends there; a credential's directive takes no semicolon.
  if (directive && !quoted) {
    const size_t end = value_at + value.size();
    if (value.back() == ';' || (end < text.size() && text[end] == ';') ||
        value.find_first_of("()") != std::string_view::npos) {
      return false;
    }
  }
  return KeyedValueIsSecret(value, match, text, key.kind, name);
}

}  // namespace strovia::redact::internal
