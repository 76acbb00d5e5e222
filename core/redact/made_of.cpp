#include "core/redact/made_of.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

// The English words and code's own names ("cfg", "ossl", "kubectl"), as a
// hash table laid out when the file was generated, so that nothing is built
// when a process starts: kWordLetters, kWordSlots (see make_word_table.py).
#include "core/redact/word_table.inc"

// Two-letter pieces that are words of code or English. Longer pieces go
// through the word list; one letter is no word.
constexpr std::string_view kShortWords[] = {
    "ab", "ad", "ai", "am", "an", "as", "at", "be", "by", "cd", "ci", "cn", "db",  "dc", "de", "do",
    "dt", "en", "eu", "ex", "fd", "fn", "fr", "fs", "gb", "gc", "go", "gz", "he",  "hr", "id", "if",
    "in", "io", "ip", "is", "it", "js", "kb", "me", "mb", "md", "ms", "my", "net", "no", "op", "ns",
    "of", "ok", "on", "or", "os", "pm", "pr", "py", "qa", "rc", "pw", "rb", "re",  "rm", "rs", "sh",
    "sk", "so", "sq", "to", "ts", "tv", "ui", "up", "us", "vm", "we", "ws", "xs",
};

// The two-letter ones by their letters, so that a lookup compares nothing.
constexpr std::array<bool, 26 * 26> kTwoLetterWords = [] {
  std::array<bool, 26 * 26> out{};
  for (std::string_view w : kShortWords) {
    if (w.size() == 2) out[static_cast<size_t>((w[0] - 'a') * 26 + (w[1] - 'a'))] = true;
  }
  return out;
}();

// Endings the word table leaves out of a word it also holds without them
// (make_word_table.py), longest first so that "ments" goes before "s".
constexpr std::string_view kEndings[] = {"ments", "ness", "ment", "ings", "able", "ions", "ing",
                                         "ers",   "est",  "ity",  "ion",  "es",   "ed",   "er",
                                         "ly",    "or",   "ors",  "s",    "d"};

// The table's hash of `lower`, as make_word_table.py computes it.
uint32_t WordHash(std::string_view lower) {
  uint32_t h = 2166136261u;
  for (const char c : lower) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h * 0x9E3779B1u;
}

// Whether the table holds `lower` as it stands.
bool InTable(std::string_view lower) {
  constexpr uint32_t kMask = (1u << kWordSlotBits) - 1;
  constexpr uint32_t kLengthMask = (1u << kWordLengthBits) - 1;
  for (uint32_t slot = WordHash(lower) >> (32 - kWordSlotBits);; slot = (slot + 1) & kMask) {
    const uint32_t entry = kWordSlots[slot];
    if (entry == 0) return false;
    if ((entry & kLengthMask) == lower.size() &&
        kWordLetters.compare(entry >> kWordLengthBits, lower.size(), lower) == 0) {
      return true;
    }
  }
}

// Whether some word the table holds, with or without an ending, begins
// with the first three letters of `lower` (three letters at least).
bool BeginsAWord(std::string_view lower) {
  const auto at = [&](size_t i) { return static_cast<unsigned>(lower[i] - 'a'); };
  if (at(0) >= 26 || at(1) >= 26 || at(2) >= 26) return false;
  const unsigned k = (at(0) * 26 + at(1)) * 26 + at(2);
  return (kWordStarts[k / 32] >> (k % 32) & 1) != 0;
}

bool InList(std::string_view lower) {
  if (lower.size() < 3) {
    if (lower.size() != 2) return false;
    const auto a = static_cast<unsigned>(lower[0] - 'a'), b = static_cast<unsigned>(lower[1] - 'a');
    return a < 26 && b < 26 && kTwoLetterWords[a * 26 + b];
  }
  if (!BeginsAWord(lower)) return false;
  if (InTable(lower)) return true;
  char buffer[64];
  if (lower.size() >= sizeof(buffer)) return false;
  for (std::string_view end : kEndings) {
    // The last letter first: most pieces end in none of the endings.
    if (lower.size() < end.size() + 3 || lower.back() != end.back() || !lower.ends_with(end)) {
      continue;
    }
    const std::string_view base = lower.substr(0, lower.size() - end.size());
    if (InTable(base)) return true;
    // The base with the letter the ending took ("pars|ing" of "parse",
    // "copi|ed" of "copy"), or without the consonant it doubled.
    std::copy(base.begin(), base.end(), buffer);
    buffer[base.size()] = 'e';
    if (InTable(std::string_view(buffer, base.size() + 1))) return true;
    if (base.back() == 'i') {
      buffer[base.size() - 1] = 'y';
      if (InTable(std::string_view(buffer, base.size()))) return true;
    }
    if (base.size() >= 4 && base[base.size() - 1] == base[base.size() - 2] &&
        InTable(base.substr(0, base.size() - 1))) {
      return true;
    }
  }
  return false;
}

// `lower` as two to four words of three letters or more run together.
bool IsCompound(std::string_view lower) {
  const size_t n = lower.size();
  if (n < 6 || n > 28) return false;
  // parts[i]: the fewest words that make the first i letters, 0 for none.
  std::array<int, 29> parts{};
  parts[0] = 0;
  for (size_t i = 1; i <= n; ++i) parts[i] = 99;
  // From each place the words so far reach, on over the next word; a place
  // no word begins at is passed over at once.
  for (size_t start = 0; start + 3 <= n; ++start) {
    if (parts[start] >= 4 || !BeginsAWord(lower.substr(start))) continue;
    for (size_t end = start + 3; end <= n; ++end) {
      if (parts[start] + 1 >= parts[end]) continue;
      if (InList(lower.substr(start, end - start))) parts[end] = parts[start] + 1;
    }
  }
  return parts[n] >= 2 && parts[n] <= 4;
}

bool AsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool AsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool AsciiLetter(char c) { return AsciiUpper(c) || AsciiLower(c); }
bool AsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The separators of a name's pieces.
bool PieceSeparator(char c) {
  switch (c) {
    case '_':
    case '-':
    case '.':
    case '/':
    case ':':
    case '@':
    case '\\':
    case '~':
    case '+':
    case '=':
    case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}

// Words written where a credential goes, in examples and documentation.
constexpr std::string_view kStandIns[] = {
    "password",   "passwd",     "pass",      "pwd",       "secret",       "token",
    "apikey",     "api_key",    "api-key",   "changeme",  "changeit",     "change_me",
    "change-me",  "admin",      "root",      "guest",     "default",      "test",
    "example",    "sample",     "dummy",     "foobar",    "foo",          "bar",
    "baz",        "mypassword", "mysecret",  "mytoken",   "yourpassword", "yoursecret",
    "yourtoken",  "passphrase", "key",       "value",     "string",       "text",
    "user",       "username",   "null",      "none",      "empty",        "redacted",
    "hidden",     "masked",     "removed",   "omitted",   "placeholder",  "todo",
    "tbd",        "xxx",        "notsecret", "secretkey", "accesstoken",  "privatekey",
    "not-needed", "not_needed", "unused",    "unset",
};

// Words that join stand-ins in a test's or an example's value ("my-key",
// "sk-secret", "invalid-token").
constexpr std::string_view kStandInQualifiers[] = {
    "my",   "sk",      "pk",     "api",   "the",  "some",   "mock", "demo",
    "bad",  "invalid", "wrong",  "valid", "good", "new",    "old",  "testing",
    "fake", "dummy",   "sample", "local", "dev",  "secret",
};

}  // namespace

bool InWordList(std::string_view lower) { return InList(lower); }

bool IsWord(std::string_view lower) {
  // The pieces of names, paths and links come again and again (a home
  // directory, "node_modules", a project's name), and telling a long one
  // from words run together takes hundreds of lookups: each thread keeps
  // the answers for the pieces it met last.
  struct Seen {
    uint8_t size = 0;  // 0: none
    bool word = false;
    char letters[30];
  };
  constexpr size_t kSeen = 1024;
  static thread_local std::array<Seen, kSeen> seen;
  if (lower.empty() || lower.size() > sizeof(Seen::letters)) {
    return InList(lower) || IsCompound(lower);
  }
  Seen& s = seen[WordHash(lower) >> (32 - 10)];
  static_assert(kSeen == 1u << 10);
  if (s.size == lower.size() && std::memcmp(s.letters, lower.data(), lower.size()) == 0) {
    return s.word;
  }
  s.word = InList(lower) || IsCompound(lower);
  s.size = static_cast<uint8_t>(lower.size());
  std::memcpy(s.letters, lower.data(), lower.size());
  return s.word;
}

bool IsPlaceholder(std::string_view value) {
  value = base::TrimSpace(value);
  if (IsPlaceholderValue(value)) return true;
  const std::string lower = base::ToLower(value);
  if (std::find(std::begin(kStandIns), std::end(kStandIns), lower) != std::end(kStandIns)) {
    return true;
  }
  // Masks: "xxxx", "****", "XXXX-XXXX", "....", "•••".
  size_t masks = 0;
  bool only = true;
  for (const char c : value) {
    if (c == 'x' || c == 'X' || c == '*' || c == '#' || c == '.') {
      ++masks;
    } else if (c != '-' && c != '_' && c != ' ') {
      only = false;
    }
  }
  if (only && masks >= 3) return true;
  if (base::HasPrefix(value, "\xe2\x80\xa2")) return true;  // "•••"
  // Templates anywhere in it: "{{ .Values.x }}", "${VAR:-x}", "%(pw)s".
  for (std::string_view t : {"{{", "${", "#{", "%s", "%(", "{0}", "<%"}) {
    if (value.find(t) != std::string_view::npos) return true;
  }
  // "YOUR_API_KEY_HERE", "your-token-here", "example-password", "<insert key>";
  // what a client sends where a server ignores the key ("proxy-handled",
  // "not-needed", "sk-no-key-required").
  // A value of stand-ins and such words alone is a test's or an example's
  // ("test-key", "my-secret-token", "sk-secret", "wrong-password").
  bool stand_ins = true, any_stand_in = false;
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !std::isalnum(static_cast<unsigned char>(lower[i]))) ++i;
    size_t j = i;
    while (j < lower.size() && std::isalnum(static_cast<unsigned char>(lower[j]))) ++j;
    const std::string_view word = std::string_view(lower).substr(i, j - i);
    if (word.empty()) break;
    for (std::string_view p : {"your", "here", "placeholder", "redacted", "replace", "replaceme",
                               "dummy", "example", "sample", "fake", "insert", "changeme", "unused",
                               "ignored", "handled", "needed", "required"}) {
      if (word == p) return true;
    }
    const bool stand_in =
        std::find(std::begin(kStandIns), std::end(kStandIns), word) != std::end(kStandIns);
    any_stand_in = any_stand_in || stand_in;
    stand_ins = stand_ins &&
                (stand_in || std::find(std::begin(kStandInQualifiers), std::end(kStandInQualifiers),
                                       word) != std::end(kStandInQualifiers));
    i = j;
  }
  return stand_ins && any_stand_in;
}

namespace {

bool CountWords(std::string_view value, size_t& letters, size_t& word_letters) {
  std::string piece;
  // One letter alone ("x86", "getX", "cpython") tells nothing either way.
  auto end_piece = [&] {
    if (piece.size() >= 2) {
      letters += piece.size();
      if (IsWord(piece)) word_letters += piece.size();
    }
    piece.clear();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (AsciiLetter(c)) {
      // "dbPassword": a capital after a small letter starts a piece;
      // "HTTPServer": so does the last capital of a run before small ones.
      if (!piece.empty() && AsciiUpper(c) &&
          (AsciiLower(value[i - 1]) ||
           (AsciiUpper(value[i - 1]) && i + 1 < value.size() && AsciiLower(value[i + 1])))) {
        end_piece();
      }
      piece.push_back(AsciiUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c);
      continue;
    }
    end_piece();
    if (AsciiDigit(c) || PieceSeparator(c)) continue;
    // Any other symbol: no name, no path, no phrase.
    return false;
  }
  end_piece();
  return true;
}

}  // namespace

Makeup MadeOf(std::string_view value) {
  if (IsPlaceholder(value)) return Makeup::kPlaceholder;
  size_t letters = 0, word_letters = 0;
  if (!CountWords(value, letters, word_letters) || letters < 3) return Makeup::kRandom;
  return word_letters * 10 >= letters * 7 ? Makeup::kWords : Makeup::kRandom;
}

namespace {

// A part of a name with its hexadecimal ids ("49C5A1042AEF", "24bb648a68")
// left out: they hold digits, and they are ids, not words.
std::string WithoutHexIDs(std::string_view run) {
  std::string kept;
  size_t from = 0;
  while (from <= run.size()) {
    size_t to = from;
    while (to < run.size() && std::string_view("_-/.:").find(run[to]) == std::string_view::npos) {
      ++to;
    }
    const std::string_view part = run.substr(from, to - from);
    const bool hex =
        part.size() >= 6 &&
        std::all_of(part.begin(), part.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) &&
        std::any_of(part.begin(), part.end(), AsciiDigit);
    if (!hex) {
      if (!kept.empty()) kept.push_back('_');
      kept.append(part);
    }
    from = to + 1;
  }
  return kept;
}

}  // namespace

// A name joined from many pieces ("ossl_check_SXNETID_compfunc_type", a
// documentation link's path): most of its pieces of three letters or more
// are words, three at least, even where a long piece (an acronym run
// together, a project's name) is none. Tokens hold few such pieces.
bool MostPiecesAreWords(std::string_view run) {
  size_t separators = 0;
  for (const char c : run) separators += std::string_view("_-/.").find(c) != std::string_view::npos;
  if (separators < 2) return false;
  size_t pieces = 0, words = 0;
  std::string piece;
  auto end_piece = [&] {
    if (piece.size() >= 3) {
      ++pieces;
      if (IsWord(piece)) ++words;
    }
    piece.clear();
  };
  for (std::string_view segment : base::Split(run, "/")) {
    const std::string kept = WithoutHexIDs(segment);
    for (size_t i = 0; i < kept.size(); ++i) {
      const char c = kept[i];
      if (!AsciiLetter(c)) {
        end_piece();
        continue;
      }
      if (!piece.empty() && AsciiUpper(c) &&
          (AsciiLower(kept[i - 1]) ||
           (AsciiUpper(kept[i - 1]) && i + 1 < kept.size() && AsciiLower(kept[i + 1])))) {
        end_piece();
      }
      piece.push_back(AsciiUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c);
    }
    end_piece();
  }
  return words >= 3 && words * 2 >= pieces;
}

bool IsNameOfWords(std::string_view run) {
  if (MostPiecesAreWords(run)) return true;
  size_t letters = 0, words = 0;
  size_t segments = 0;
  for (std::string_view segment : base::Split(run, "/")) {
    if (segment.empty()) continue;
    ++segments;
    const std::string kept = WithoutHexIDs(segment);
    size_t l = 0, w = 0;
    if (!CountWords(kept, l, w)) return false;
    // A long segment of random characters is a token, whatever surrounds it.
    if (kept.size() >= 20 && l >= 3 && w * 10 < l * 6) return false;
    letters += l;
    words += w;
  }
  if (letters < 3) return false;
  // A path of several segments may hold names the list lacks.
  return words * 10 >= letters * (segments >= 2 ? 5 : 6);
}

namespace {

bool CodeNameChar(char c) { return AsciiLetter(c) || AsciiDigit(c) || c == '_' || c == '$'; }

bool IsCodeName(std::string_view name, bool first) {
  if (name.empty() || AsciiDigit(name.front())) return false;
  if (!std::all_of(name.begin(), name.end(), CodeNameChar)) return false;
  const bool digits = std::any_of(name.begin(), name.end(), AsciiDigit);
  std::string letters;
  for (const char c : name) {
    if (AsciiLetter(c)) letters.push_back(c);
  }
  if (letters.size() <= 3 && !digits) return true;
  // A name of small letters alone ("getcwd", "tokenizer") is how code
  // names things; so is one whose pieces are half words ("currToken").
  if (!digits && std::none_of(name.begin(), name.end(), AsciiUpper)) return true;
  if (!digits) {
    size_t all = 0, words = 0;
    if (CountWords(name, all, words) && words * 2 >= all) return true;
  }
  // A member named as a constant or in snake case ("env.CODEMIE_JWT_TOKEN",
  // "settings.db_host"), its digits at the ends of its pieces.
  if (!first) {
    const bool upper = std::none_of(name.begin(), name.end(), AsciiLower);
    const bool lower = std::none_of(name.begin(), name.end(), AsciiUpper);
    bool glued = false;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      glued =
          glued || (AsciiDigit(name[i]) && AsciiLetter(name[i - 1]) && AsciiLetter(name[i + 1]));
    }
    if ((upper || lower) && !glued && name.find('_') != std::string_view::npos) return true;
  }
  // Code names its variables after what they hold ("password", "token").
  if (MadeOf(name) == Makeup::kRandom) return false;
  if (!first || !digits) return true;
  // Bundlers and code number a name ("exports2", "module3"): one or two
  // digits after a word, and only before a member made of words.
  size_t k = name.size();
  while (k > 0 && AsciiDigit(name[k - 1])) --k;
  return name.size() - k <= 2 && !std::any_of(name.begin(), name.begin() + k, AsciiDigit);
}

}  // namespace

bool LooksLikeCode(std::string_view value) {
  value = base::TrimSpace(value);
  while (!value.empty() &&
         std::string_view("&*!@(").find(value.front()) != std::string_view::npos) {
    value.remove_prefix(1);
  }
  if (value.empty()) return false;
  // A call or an index; the value as a rule read it may stop inside its
  // arguments ("get_cache_token(", "config['pw'").
  const size_t open = value.find_first_of("([");
  std::string_view head = value.substr(0, open);
  // A macro's call: "env!(".
  if (open != std::string_view::npos && !head.empty() && head.back() == '!') head.remove_suffix(1);
  if (head.empty()) return false;
  std::vector<std::string_view> names;
  while (!head.empty()) {
    size_t end = 0;
    while (end < head.size() && CodeNameChar(head[end])) ++end;
    names.push_back(head.substr(0, end));
    head.remove_prefix(end);
    if (head.empty()) break;
    bool joined = false;
    for (std::string_view join : {"?.", "->", "::", "."}) {
      if (base::HasPrefix(head, join)) {
        head.remove_prefix(join.size());
        joined = true;
        break;
      }
    }
    if (!joined || head.empty()) return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!IsCodeName(names[i], i == 0)) return false;
  }
  // A numbered first name ("exports2") only before a member.
  if (std::any_of(names[0].begin(), names[0].end(), AsciiDigit) &&
      (names.size() < 2 || std::any_of(names[1].begin(), names[1].end(), AsciiDigit))) {
    return false;
  }
  return true;
}

namespace {

// Words run together with digits between them ("Heron55pebble22x") are how
// people make passwords; no name or phrase of ordinary text is written so.
bool DigitsInsideLetters(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return AsciiLetter(c) || AsciiDigit(c); })) {
    return false;
  }
  for (size_t i = 1; i < value.size(); ++i) {
    if (!AsciiDigit(value[i]) || AsciiDigit(value[i - 1])) continue;
    if (!AsciiLetter(value[i - 1])) continue;
    size_t end = i;
    while (end < value.size() && AsciiDigit(value[end])) ++end;
    if (end < value.size() && AsciiLetter(value[end])) return true;
  }
  return false;
}

}  // namespace

bool IsCredentialStrength(std::string_view value) {
  if (base::RuneCount(value) < 8) return false;
  if (value.find_first_of(" \t\r\n") != std::string_view::npos && !IsGroupedAppPassword(value)) {
    return false;
  }
  const Makeup makeup = MadeOf(value);
  if (makeup == Makeup::kPlaceholder || LooksLikeCode(value)) return false;
  if (makeup == Makeup::kWords && !DigitsInsideLetters(value)) return false;
  // Code and markup ("static_cast<X5&&>(x5)", "application/x-info"): words
  // between brackets, quotes and operators.
  if (value.find_first_of("()[]{}<>;") != std::string_view::npos) {
    std::string letters(value);
    for (char& c : letters) {
      if (!AsciiLetter(c) && !AsciiDigit(c)) c = ' ';
    }
    if (MadeOf(letters) == Makeup::kWords) return false;
  }
  bool upper = false, lower = false, digit = false, symbol = false;
  for (const char c : value) {
    upper = upper || AsciiUpper(c);
    lower = lower || AsciiLower(c);
    digit = digit || AsciiDigit(c);
    symbol = symbol || (!AsciiLetter(c) && !AsciiDigit(c));
  }
  const int classes = upper + lower + digit + symbol;
  if (IsGroupedAppPassword(value)) return true;
  // One class alone ("20240101", "abcdefgh") is a number or a word the list
  // lacks, unless long; and a few characters repeated are no secret.
  if (classes < 2 && value.size() < 20) return false;
  return ShannonEntropy(value) >= 2.5;
}

}  // namespace strovia::redact::internal
