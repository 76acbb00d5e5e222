// What the rules that read a value after a name (assignments, keys, labels,
// options) take for ordinary text rather than a secret.
#include <algorithm>
#include <cctype>
#include <string>

#include "core/base/text.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }

// "4096", "1.5", "3_600", "2024-01-02": counts, sizes, versions and dates.
// A password of six digits or more may be a PIN and stays a secret.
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
  const bool password = lower.find("pass") != std::string::npos ||
                        lower.find("pwd") != std::string::npos ||
                        lower.find("pin") != std::string::npos;
  return !(password && digits >= 6);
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
bool IsPlaceholder(std::string_view value) {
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

// Laravel's and its kind's rule lists: "required|min:8|confirmed".
bool IsValidationRules(std::string_view value) {
  if (value.find('|') == std::string_view::npos) return false;
  for (std::string_view part : base::Split(value, "|")) {
    const size_t colon = part.find(':');
    const std::string_view word = part.substr(0, colon);
    if (word.empty() ||
        !std::all_of(word.begin(), word.end(), [](char c) { return Lower(c) || c == '_'; })) {
      return false;
    }
  }
  return true;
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

}  // namespace

bool IsOrdinaryValue(std::string_view value, std::string_view name) {
  return IsNumber(value, name) || IsBracketed(value) || IsPlaceholder(value) ||
         IsValidationRules(value) || IsPath(value);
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
