// What the rules that read a value after a name (assignments, keys, labels,
// options) take for ordinary text rather than a secret.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "1234", "9876", "0000": digits that count up, down or repeat, as
// examples write a PIN.
bool IsCountingDigits(std::string_view digits) {
  bool up = true, down = true, same = true;
  for (size_t i = 1; i < digits.size(); ++i) {
    const int step = digits[i] - digits[i - 1];
    up = up && (step == 1 || step == -9);
    down = down && (step == -1 || step == 9);
    same = same && step == 0;
  }
  return up || down || same;
}

// "4096", "1.5", "3_600", "2024-01-02": counts, sizes, versions and dates.
// A password of four digits or more may be a PIN and stays a secret.
bool IsNumber(std::string_view value, std::string_view name) {
  size_t digits = 0;
  for (const char c : value) {
    if (Digit(c)) {
      ++digits;
    } else if (std::string_view(".,_:+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  if (digits == 0) return false;
  const std::string lower = base::ToLower(name);
  const bool password =
      lower.find("pass") != std::string::npos || lower.find("pwd") != std::string::npos ||
      lower.find("pin") != std::string::npos || lower.find("puk") != std::string::npos;
  return !(password && !IsCountingDigits(value) &&
           (digits >= 6 || (digits >= 4 && digits == value.size())));
}

// "[PAD]", "<unk>", "<|endoftext|>", "{token}", "(none)".
bool IsBracketed(std::string_view value) {
  if (value.size() < 2) return false;
  const std::string_view open = "[<{(", close = "]>})";
  const size_t kind = open.find(value.front());
  return kind != std::string_view::npos && value.back() == close[kind];
}

// "YOUR_API_KEY_HERE", "your-token-here", "example-password", "xxxxxxxx",
// "XXXX-XXXX", "<redacted>".
bool HasPlaceholderWording(std::string_view value) {
  size_t masks = 0;
  bool only_masks = true;
  for (const char c : value) {
    if (c == 'x' || c == 'X' || c == '*' || c == '#' || c == '.') {
      ++masks;
    } else if (c != '-' && c != '_') {
      only_masks = false;
    }
  }
  if (only_masks && masks >= 3) return true;
  // Words are split at separators only: a random token's letters between
  // two digits are no word ("aB3here7Xy").
  const std::string lower = base::ToLower(value);
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !alnum(lower[i])) ++i;
    size_t j = i;
    while (j < lower.size() && alnum(lower[j])) ++j;
    const std::string_view word = std::string_view(lower).substr(i, j - i);
    for (std::string_view placeholder : {"your", "here", "placeholder", "redacted", "replace",
                                         "replaceme", "dummy", "example", "sample", "fake"}) {
      if (word == placeholder) return true;
    }
    i = j;
  }
  return false;
}

// Laravel's and its kind's rule lists: "required|min:8|confirmed". Each
// part is a rule of such a list, so a value that merely holds a "|"
// ("a|dminsky") is none.
bool IsValidationRules(std::string_view value) {
  static constexpr std::string_view kRules[] = {
      "required",    "nullable",  "sometimes",     "bail",
      "string",      "confirmed", "min",           "max",
      "between",     "size",      "email",         "unique",
      "exists",      "regex",     "alpha",         "alpha_num",
      "alpha_dash",  "numeric",   "integer",       "boolean",
      "present",     "filled",    "different",     "same",
      "in",          "not_in",    "digits",        "mixed",
      "letters",     "symbols",   "uncompromised", "current_password",
      "password",    "array",     "date",          "after",
      "before",      "accepted",  "prohibited",    "trim",
      "lowercase",   "uppercase", "ascii",         "not_regex",
      "starts_with", "ends_with", "uuid",          "url",
  };
  if (value.find('|') == std::string_view::npos) return false;
  for (std::string_view part : base::Split(value, "|")) {
    const size_t colon = part.find(':');
    const std::string_view word = part.substr(0, colon);
    if (std::find(std::begin(kRules), std::end(kRules), word) == std::end(kRules)) return false;
  }
  return true;
}

// A line of /etc/passwd or /etc/group as a value: "root:x:0:0:root:/root:
// /bin/bash". Its password field is a mark ("x", "*", "!"); the hash lives
// in the shadow file.
bool IsPasswdEntry(std::string_view value) {
  const std::vector<std::string_view> fields = base::Split(value, ":");
  if (fields.size() < 4 || fields[0].empty() || fields[1].size() > 2) return false;
  for (const char c : fields[1]) {
    if (c != 'x' && c != '*' && c != '!') return false;
  }
  auto number = [](std::string_view f) {
    return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return Digit(c); });
  };
  return number(fields[2]) && (number(fields[3]) || fields.size() == 4);
}

bool PathChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("._-@").find(c) != std::string_view::npos;
}

// "/run/secrets/db", "~/.pgpass", "./secrets/pw.txt", "C:\\keys\\app.pfx",
// "secrets/db_password.txt": where a secret is kept, not the secret.
bool IsPath(std::string_view value) {
  std::string_view rest = value;
  if (rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
      (rest[2] == '\\' || rest[2] == '/')) {
    rest = rest.substr(2);
  } else if (base::HasPrefix(rest, "~/")) {
    rest = rest.substr(1);
  } else if (base::HasPrefix(rest, "./") || base::HasPrefix(rest, "../")) {
    rest = rest.substr(rest.find('/'));
  }
  const bool rooted = !rest.empty() && (rest.front() == '/' || rest.front() == '\\');
  size_t segments = 0;
  const std::string slashes = base::ReplaceAll(rest, "\\", "/");
  for (std::string_view part : base::Split(slashes, "/")) {
    if (part.empty()) continue;
    if (!std::all_of(part.begin(), part.end(), PathChar)) return false;
    ++segments;
  }
  if (segments == 0) return false;
  if (rooted) return true;
  // Relative: it must name a file with an extension in a folder.
  const size_t dot = value.rfind('.');
  const size_t slash = value.find_last_of("/\\");
  if (slash == std::string_view::npos || dot == std::string_view::npos || dot < slash) return false;
  const std::string_view extension = value.substr(dot + 1);
  return !extension.empty() && extension.size() <= 5 &&
         std::all_of(extension.begin(), extension.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

// "#dcdccc", "#fff", "#1e1e1eff": colours of style tables and themes.
bool IsColour(std::string_view value) {
  if (value.size() < 4 || value.front() != '#') return false;
  const std::string_view hex = value.substr(1);
  return (hex.size() == 3 || hex.size() == 4 || hex.size() == 6 || hex.size() == 8) &&
         std::all_of(hex.begin(), hex.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// "01:02:03:0a:0b:0c", "3C-22-FB-10-AA-0E", certificate fingerprints: pairs
// of hexadecimal digits joined by one separator.
bool IsHardwareAddress(std::string_view value) {
  if (value.size() < 8) return false;
  const char separator = value[2];
  if (separator != ':' && separator != '-') return false;
  size_t groups = 0;
  for (std::string_view part : base::Split(value, std::string_view(&separator, 1))) {
    if (part.size() != 2 || !std::isxdigit(static_cast<unsigned char>(part[0])) ||
        !std::isxdigit(static_cast<unsigned char>(part[1]))) {
      return false;
    }
    ++groups;
  }
  return groups >= 3;
}

// Four-letter words that prose puts four in a row more often than a mail
// provider's random letters ever spell them.
bool IsCommonFourLetterWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "also", "back", "been", "both", "came", "come", "data", "does", "done", "down", "each",
      "even", "file", "five", "form", "four", "from", "gets", "give", "goes", "good", "have",
      "here", "into", "just", "keep", "kept", "know", "last", "less", "like", "line", "list",
      "long", "look", "made", "make", "many", "more", "most", "much", "must", "name", "need",
      "next", "none", "null", "once", "only", "open", "over", "page", "read", "same", "save",
      "sent", "sets", "show", "size", "some", "soon", "such", "take", "test", "text", "than",
      "that", "them", "then", "they", "this", "time", "true", "type", "used", "user", "uses",
      "very", "want", "well", "were", "what", "when", "will", "with", "work", "your", "code",
      "mail", "pass", "word", "does", "into", "note", "sure", "there"};
  for (std::string_view k : kWords) {
    if (k == w) return true;
  }
  return false;
}

}  // namespace

bool IsOrdinaryValue(std::string_view value, std::string_view name) {
  return IsNumber(value, name) || IsBracketed(value) || HasPlaceholderWording(value) ||
         IsPasswdEntry(value) || IsValidationRules(value) || IsPath(value) || IsColour(value) ||
         IsHardwareAddress(value);
}

bool IsGroupedAppPassword(std::string_view value) {
  const std::vector<std::string_view> groups = base::Fields(value);
  if (groups.size() != 4) return false;
  for (std::string_view g : groups) {
    if (g.size() != 4 || IsCommonFourLetterWord(g) ||
        !std::all_of(g.begin(), g.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      return false;
    }
  }
  return true;
}

bool IsCredentialShaped(std::string_view value, size_t min_length) {
  if (base::RuneCount(value) < min_length || IsPlaceholderValue(value)) return false;
  if (IsOrdinaryValue(value, "password") || value.find("://") != std::string_view::npos) {
    return false;
  }
  if (value.find_first_of("(){}[]<> \t") != std::string_view::npos) return false;
  bool upper = false, lower = false, digit = false, symbol = false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    upper = upper || std::isupper(u);
    lower = lower || std::islower(u);
    digit = digit || std::isdigit(u);
    symbol = symbol || (u < 0x80 && std::ispunct(u) && c != '_' && c != '-' && c != '.');
  }
  // A member path ("self.api_key", "process.env.TOKEN") is code.
  bool member_path = value.find('.') != std::string_view::npos;
  for (std::string_view part : base::Split(value, ".")) {
    const auto first = part.empty() ? '0' : static_cast<unsigned char>(part.front());
    if (!(std::isalpha(first) || first == '_' || first == '$')) member_path = false;
  }
  if (member_path) return false;
  if ((upper || lower) && digit) return true;
  if (symbol && (upper || lower || digit)) return true;
  return false;
}

std::string_view AssignedName(std::string_view value, std::string_view match) {
  const auto at = static_cast<size_t>(value.data() - match.data());
  std::string_view before = match.substr(0, std::min(at, match.size()));
  auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  };
  size_t end = before.size();
  while (end > 0 && !name_char(before[end - 1])) --end;
  size_t start = end;
  while (start > 0 && name_char(before[start - 1])) --start;
  return before.substr(start, end - start);
}

}  // namespace strovia::redact::internal
