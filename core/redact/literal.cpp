// Literal against reference: what a value written after a credential key
// is. Every rule that reads a value after a key asks this, and only this
// decides whether an unquoted value is code.
#include <algorithm>
#include <cctype>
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

// The line that holds `match`, as far as `text` shows it.
std::string_view LineOf(std::string_view match, std::string_view text) {
  const auto at = static_cast<size_t>(match.data() - text.data());
  const size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = at == 0 || start == std::string_view::npos ? 0 : start + 1;
  size_t to = text.find('\n', at + match.size());
  if (to == std::string_view::npos) to = text.size();
  return text.substr(from, to - from);
}

// Configuration rather than code: the key starts its line (after its
// indentation, a list's dash, "export" or "set"), nothing declares it, and
// no statement ends after the value.
bool InConfiguration(std::string_view value, std::string_view match, std::string_view text) {
  const std::string_view line = LineOf(match, text);
  std::string_view rest = line;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  for (std::string_view lead : {"- ", "export ", "set ", "ENV ", "env ", "SET "}) {
    if (base::HasPrefix(rest, lead)) rest.remove_prefix(lead.size());
  }
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  // Where the key begins: past what the pattern read before it (a blank, a
  // quote, the line feed before the line).
  size_t k = 0;
  while (k < match.size() && !NameChar(match[k]) && static_cast<unsigned char>(match[k]) < 0x80) {
    ++k;
  }
  if (match.data() + k != rest.data()) return false;
  const auto value_end = static_cast<size_t>(value.data() - line.data()) + value.size();
  const std::string_view after =
      base::TrimSpace(value_end <= line.size() ? line.substr(value_end) : std::string_view());
  return after.empty() || after.front() == '#' || after.front() == ',';
}

}  // namespace

KeyedValue JudgeKeyedValue(std::string_view value, std::string_view match, std::string_view text) {
  value = base::TrimSpace(value);
  if (value.empty() || IsPlaceholder(value)) return KeyedValue::kPlaceholder;
  const auto at = static_cast<size_t>(value.data() - text.data());
  const char before = at > 0 && at <= text.size() ? text[at - 1] : '\0';
  if (before == '"' || before == '\'' || before == '`') return KeyedValue::kLiteral;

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
  const bool configuration = InConfiguration(value, match, text);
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
  // A member path, a call, an index or an expression of names.
  if (bare.find_first_of(".([") != std::string_view::npos ||
      bare.find("->") != std::string_view::npos || bare.find("::") != std::string_view::npos ||
      std::string_view("&*!@").find(bare.front()) != std::string_view::npos) {
    return LooksLikeCode(bare) ? KeyedValue::kReference : KeyedValue::kLiteral;
  }
  const bool name = std::all_of(bare.begin(), bare.end(), NameChar) &&
                    !std::isdigit(static_cast<unsigned char>(bare.front()));
  if (!name) return KeyedValue::kLiteral;
  if (NamesACredential(bare) || IsCamelName(bare) || bare.size() <= 3) {
    return KeyedValue::kReference;
  }
  // "KEY=value" with nothing between: a .env file, a shell's variable, a
  // query string.
  const bool glued = before == '=' && at >= 2 && text[at - 2] != ' ' && text[at - 2] != '\t';
  if (glued || configuration) return KeyedValue::kLiteral;
  return KeyedValue::kReference;
}

}  // namespace strovia::redact::internal
