#include "core/redact/known_secrets.h"

#include <algorithm>
#include <cctype>

#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/redact/made_of.h"
#include "core/redact/rules.h"

namespace strovia::redact {
namespace {

// The fewest leading characters of a known value that count as the value
// when the rest is cut off ("ghp_aB3dE5gH7j..."): no two random values share
// as many by chance.
constexpr size_t kLeastPrefix = 10;
// A random value is found glued to other text from this length on; a
// shorter one ("xK9mQ2") could stand inside a longer run by chance.
constexpr size_t kLeastGlued = 8;
// A value that may have been hard-wrapped where it was written: long
// enough that a tool or an editor wraps it.
constexpr size_t kLeastWrapped = 16;

bool KnownValueWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("+/=_-").find(c) != std::string_view::npos;
}

// Whether [at, at + n) of `text` stands on token boundaries: a value's
// first and last characters, when they are word characters, have none
// beside them ("Spring2024" is not found inside "Spring20245").
bool OnBoundaries(std::string_view text, size_t at, size_t n, std::string_view value) {
  if (KnownValueWordChar(value.front()) && at > 0 && KnownValueWordChar(text[at - 1])) return false;
  if (KnownValueWordChar(value.back()) && at + n < text.size() && KnownValueWordChar(text[at + n]))
    return false;
  return true;
}

// A variable's name as a finding may start with it: letters, digits and
// "_.-", at least one letter.
size_t NameLength(std::string_view found) {
  size_t n = 0;
  bool letter = false;
  while (n < found.size() && (std::isalnum(static_cast<unsigned char>(found[n])) != 0 ||
                              std::string_view("_.-").find(found[n]) != std::string_view::npos)) {
    letter = letter || std::isalpha(static_cast<unsigned char>(found[n])) != 0;
    ++n;
  }
  return letter ? n : 0;
}

// A name that is only ever a name, never the start of a value: made of
// words ("DB_PASSWORD"), a placeholder, or an environment variable's
// capitals ("PGPASSWORD", "MYSQL_PWD").
bool OnlyAName(std::string_view name) {
  if (internal::IsMadeOfWords(name) || internal::MadeOf(name) == internal::Makeup::kPlaceholder) {
    return true;
  }
  if (std::isupper(static_cast<unsigned char>(name.front())) == 0) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isupper(static_cast<unsigned char>(c)) != 0 ||
           std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

// A reference in code where a value could stand: a member path
// ("this.currToken", "settings.SECRET_KEY", "cfg->pw"), a call or an index,
// or a name or call that ends its statement ("apiKeyValue;", "dup(v);").
// A dotted phrase of capitalised words ("Autumn.Leaves.Falling") is a
// value.
bool CodeReference(std::string_view value) {
  if (value.ends_with(");")) return true;
  if (value.size() > 1 && value.back() == ';') {
    return internal::LooksLikeCode(value.substr(0, value.size() - 1));
  }
  if (!internal::LooksLikeCode(value)) return false;
  for (std::string_view code : {"->", "::", "(", "["}) {
    if (value.find(code) != std::string_view::npos) return true;
  }
  const size_t join = value.find('.');
  if (join == std::string_view::npos || join == 0) return false;
  const std::string_view receiver = value.substr(0, join);
  return std::none_of(receiver.begin(), receiver.end(),
                      [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; });
}

bool WorthKnowing(std::string_view value) {
  if (base::RuneCount(value) < KnownSecrets::kLeastLength) return false;
  if (std::none_of(value.begin(), value.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
    return false;
  }
  return !internal::IsPlaceholder(value) && !CodeReference(value);
}

std::string_view Unquoted(std::string_view v) {
  v = base::TrimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'' || v.front() == '`')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == '"' || v.back() == '\'' || v.back() == '`')) v.remove_suffix(1);
  return v;
}

bool KnownBase64Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '-' ||
         c == '_' || c == '=';
}

// Where the short run that alone makes the line after `end` (a line end)
// ends, when there is one: the rest of a random value wrapped there. `end`
// itself otherwise.
size_t WrappedTail(std::string_view text, size_t end, size_t value_size) {
  size_t i = end;
  if (i < text.size() && text[i] == '\r') ++i;
  if (i >= text.size() || text[i] != '\n') return end;
  ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  size_t j = i;
  while (j < text.size() && TokenChar(text[j])) ++j;
  // The rest of a wrap is shorter than the line it follows.
  if (j == i || j - i >= value_size) return end;
  size_t k = j;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r')) ++k;
  if (k < text.size() && text[k] != '\n') return end;
  // A word or a name alone on the next line ("fi", "done") is text of its
  // own.
  if (internal::MadeOf(text.substr(i, j - i)) != internal::Makeup::kRandom) return end;
  return j;
}

}  // namespace

std::vector<std::string_view> KnownSecrets::ValuesOf(std::string_view found) {
  std::vector<std::string_view> out;
  auto keep = [&](std::string_view v) {
    v = Unquoted(v);
    if (WorthKnowing(v) && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  found = base::TrimSpace(found);
  // The older assignment rules take in the key word and the operator
  // ("password = 'x"), and a finding merged with an entropy run may start
  // at the variable's name ("API_TOKEN=x").
  const size_t name = NameLength(found);
  size_t op = name;
  while (op < found.size() && (found[op] == ' ' || found[op] == '\t')) ++op;
  if (name > 0 && op + 1 < found.size() && (found[op] == '=' || found[op] == ':')) {
    keep(found.substr(op + 1));
    // A name that may be the head of the value itself (an id before a
    // token's colon) keeps the whole too.
    if (!OnlyAName(found.substr(0, name))) keep(found);
    return out;
  }
  keep(found);
  return out;
}

void KnownSecrets::Add(std::string_view text, std::span<const Finding> findings) {
  for (const Finding& f : findings) {
    if (f.Span.Start < 0 || f.Span.Start >= f.Span.End ||
        f.Span.End > static_cast<int64_t>(text.size())) {
      continue;
    }
    const std::string_view found = text.substr(static_cast<size_t>(f.Span.Start),
                                               static_cast<size_t>(f.Span.End - f.Span.Start));
    for (std::string_view value : ValuesOf(found)) AddValue(value, f.RuleID, f.Severity);
  }
}

void KnownSecrets::AddValue(std::string_view value, std::string_view rule_id,
                            const schema::RedactionSeverity& severity) {
  if (value.empty()) return;
  for (const Value& v : values_) {
    if (v.text == value) return;
  }
  Value v{std::string(value), std::string(rule_id), severity, false, {}, {}, {}};
  v.anywhere = value.size() >= kLeastGlued && internal::MadeOf(value) == internal::Makeup::kRandom;
  // As the scanner's reading of a text holds it: letters beyond ASCII
  // folded ("\u0151" and "&#337;" read as "o"), and URL escapes of bytes
  // beyond ASCII left as they are ("%C5%91"), in both cases of hex.
  const internal::MatchText folded(value);
  if (folded.normalized() && !folded.view().empty() && folded.view() != value) {
    v.read.emplace_back(folded.view());
  }
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; })) {
    for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
      std::string escaped;
      for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
          escaped.push_back(c);
          continue;
        }
        escaped.push_back('%');
        escaped.push_back(digits[u >> 4]);
        escaped.push_back(digits[u & 0xF]);
      }
      v.read.push_back(std::move(escaped));
    }
  }
  if (value.find_first_of("\"\\") != std::string_view::npos) {
    for (const char c : value) {
      if (c == '"' || c == '\\') v.json.push_back('\\');
      v.json.push_back(c);
    }
  }
  // The value inside base64 ("Basic dXNlcjpzM2NyZXQ="): its encoding at
  // each of the three places it can start within a group of three bytes,
  // without the characters that its neighbours share.
  for (size_t shift = 0; shift < 3; ++shift) {
    std::string padded(shift, '\0');
    padded.append(value);
    const size_t head = shift == 0 ? 0 : shift + 1;
    const size_t whole = (padded.size() / 3) * 4;
    if (whole < head + 8) continue;
    for (auto alphabet : {base::Base64Alphabet::kStandard, base::Base64Alphabet::kURL}) {
      std::string e = base::Base64Encode(padded, alphabet).substr(head, whole - head);
      if (std::find(v.encoded.begin(), v.encoded.end(), e) == v.encoded.end()) {
        v.encoded.push_back(std::move(e));
      }
    }
  }
  values_.push_back(std::move(v));
}

void KnownSecrets::AddScanned(std::string_view text) {
  if (text.empty()) return;
  Add(text, StandardScanner().Scan(text));
}

bool KnownSecrets::HeldBy(std::string_view text) const { return !With(text, {}).empty(); }

std::vector<Finding> KnownSecrets::With(std::string_view text,
                                        std::vector<Finding> findings) const {
  if (values_.empty() || text.empty()) return findings;
  const size_t found = findings.size();
  auto add = [&](const Value& v, size_t start, size_t end) {
    findings.push_back(
        {v.rule_id, v.severity, {static_cast<int64_t>(start), static_cast<int64_t>(end)}});
  };
  // The text as the scanner reads it: URL, HTML and JSON escapes decoded.
  const internal::MatchText folded(text);
  const std::string_view view = folded.view();
  // The text with its line breaks (and the indentation after them) taken
  // out, for a value hard-wrapped over two lines; each byte's place in the
  // text.
  std::string joined;
  std::vector<size_t> joined_at;
  if (text.find('\n') != std::string_view::npos) {
    joined.reserve(text.size());
    joined_at.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' || text[i] == '\n') {
        while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t' ||
                                       text[i + 1] == '\n' || text[i + 1] == '\r')) {
          ++i;
        }
        continue;
      }
      joined.push_back(text[i]);
      joined_at.push_back(i);
    }
  }
  for (const Value& v : values_) {
    const std::string_view value = v.text;
    auto fits = [&](std::string_view in, size_t at, size_t n, std::string_view as) {
      return v.anywhere || OnBoundaries(in, at, n, as);
    };
    for (size_t at = text.find(value); at != std::string_view::npos;
         at = text.find(value, at + 1)) {
      if (!fits(text, at, value.size(), value)) continue;
      const size_t end = at + value.size();
      add(v, at,
          v.anywhere && value.size() >= kLeastWrapped ? WrappedTail(text, end, value.size()) : end);
    }
    if (!v.json.empty()) {
      for (size_t at = text.find(v.json); at != std::string_view::npos;
           at = text.find(v.json, at + 1)) {
        if (fits(text, at, v.json.size(), v.json)) add(v, at, at + v.json.size());
      }
    }
    // In the reading of the text: the value as written where the reading
    // differs from the text, and every other form of it wherever.
    auto in_view = [&](std::string_view form) {
      for (size_t at = view.find(form); at != std::string_view::npos;
           at = view.find(form, at + 1)) {
        if (!fits(view, at, form.size(), form)) continue;
        const auto [from, to] = folded.Original(at, at + form.size());
        if (from < to) add(v, from, to);
      }
    };
    if (folded.normalized()) in_view(value);
    for (const std::string& form : v.read) in_view(form);
    if (!joined.empty() && value.size() >= 12) {
      for (size_t at = joined.find(value); at != std::string::npos;
           at = joined.find(value, at + 1)) {
        const size_t from = joined_at[at], to = joined_at[at + value.size() - 1] + 1;
        // Found whole in the text already unless it spans a break.
        if (to - from != value.size() && fits(joined, at, value.size(), value)) add(v, from, to);
      }
    }
    for (const std::string& e : v.encoded) {
      for (size_t at = text.find(e); at != std::string_view::npos; at = text.find(e, at + 1)) {
        // The whole run of base64 it lies in is the secret's encoding.
        size_t from = at, to = at + e.size();
        while (from > 0 && KnownBase64Char(text[from - 1])) --from;
        while (to < text.size() && KnownBase64Char(text[to])) ++to;
        add(v, from, to);
      }
    }
    // A random value cut short, as tools print it ("ghp_aB3dE5gH7j...",
    // "sk-...***"): its head of at least kLeastPrefix characters, at the
    // start of a token, before an ellipsis or a mask.
    if (v.anywhere && value.size() > kLeastPrefix) {
      const std::string_view head = value.substr(0, kLeastPrefix);
      for (size_t at = text.find(head); at != std::string_view::npos;
           at = text.find(head, at + 1)) {
        if (KnownValueWordChar(value.front()) && at > 0 && KnownValueWordChar(text[at - 1]))
          continue;
        size_t n = kLeastPrefix;
        while (n < value.size() && at + n < text.size() && text[at + n] == value[n]) ++n;
        // Cut short where the text says so: an ellipsis or a mask follows.
        const std::string_view after = text.substr(at + n, 3);
        const bool cut = base::HasPrefix(after, "...") || base::HasPrefix(after, "\xe2\x80\xa6") ||
                         base::HasPrefix(after, "***") || base::HasPrefix(after, "[");
        if (n < value.size() && cut) add(v, at, at + n);
      }
    }
  }
  if (findings.size() == found) return findings;
  return MergeFindings(std::move(findings));
}

std::string KnownSecrets::Redact(std::string_view text) const {
  if (text.empty()) return std::string();
  return redact::Redact(text, With(text, StandardScanner().Scan(text)));
}

std::string KnownSecrets::RedactRepeats(std::string_view text) const {
  return redact::Redact(text, With(text, {}));
}

}  // namespace strovia::redact
