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
// when the rest is cut off ("ghp_aB3dE5gH7j..."): no two values of
// credential strength share as many by chance.
constexpr size_t kLeastPrefix = 10;

bool KnownValueWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether [at, at + n) of `text` stands on token boundaries: a value's
// first and last characters, when they are word characters, have none
// beside them ("abc123XYZ" is not found inside "abc123XYZ9").
bool OnBoundaries(std::string_view text, size_t at, size_t n, std::string_view value) {
  if (KnownValueWordChar(value.front()) && at > 0 && KnownValueWordChar(text[at - 1])) return false;
  if (KnownValueWordChar(value.back()) && at + n < text.size() && KnownValueWordChar(text[at + n]))
    return false;
  return true;
}

// The value a finding stands for: the older assignment rules take in the
// key word and the operator ("password = 'x"), and a finding merged with an
// entropy run may start at the variable's name ("API_TOKEN=x").
std::string_view ValueOf(std::string_view found) {
  size_t name = 0;
  while (name < found.size() &&
         (std::isalnum(static_cast<unsigned char>(found[name])) != 0 ||
          std::string_view("_.-").find(found[name]) != std::string_view::npos)) {
    ++name;
  }
  size_t op = name;
  while (op < found.size() && (found[op] == ' ' || found[op] == '\t')) ++op;
  if (name == 0 || op >= found.size() || (found[op] != '=' && found[op] != ':')) return found;
  if (!internal::IsMadeOfWords(found.substr(0, name)) &&
      internal::MadeOf(found.substr(0, name)) != internal::Makeup::kPlaceholder) {
    return found;
  }
  std::string_view v = base::TrimSpace(found.substr(op + 1));
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  return v;
}

bool KnownBase64Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '-' ||
         c == '_' || c == '=';
}

}  // namespace

void KnownSecrets::Add(std::string_view text, std::span<const Finding> findings) {
  for (const Finding& f : findings) {
    if (f.Span.Start < 0 || f.Span.End > static_cast<int64_t>(text.size()) ||
        f.Span.End - f.Span.Start < static_cast<int64_t>(kLeastLength)) {
      continue;
    }
    const std::string_view value = ValueOf(text.substr(
        static_cast<size_t>(f.Span.Start), static_cast<size_t>(f.Span.End - f.Span.Start)));
    // Only a value of credential strength is a secret wherever else it
    // stands: a word or a placeholder found once ("password" of
    // "admin:password@localhost") is ordinary text everywhere else.
    if (value.size() < kLeastLength || !internal::IsCredentialStrength(value)) continue;
    bool known = false;
    for (const Value& v : values_) known = known || v.text == value;
    if (known) continue;
    Value v{std::string(value), f.RuleID, f.Severity, {}};
    // The value inside base64 ("Basic dXNlcjpzM2NyZXQ="): its encoding at
    // each of the three places it can start within a group of three
    // bytes, without the characters that its neighbours share.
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
}

void KnownSecrets::AddScanned(std::string_view text) {
  if (text.empty()) return;
  Add(text, StandardScanner().Scan(text));
}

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
    for (size_t at = text.find(value); at != std::string_view::npos;
         at = text.find(value, at + 1)) {
      if (OnBoundaries(text, at, value.size(), value)) add(v, at, at + value.size());
    }
    if (folded.normalized()) {
      for (size_t at = view.find(value); at != std::string_view::npos;
           at = view.find(value, at + 1)) {
        if (!OnBoundaries(view, at, value.size(), value)) continue;
        const auto [from, to] = folded.Original(at, at + value.size());
        if (from < to) add(v, from, to);
      }
    }
    if (!joined.empty() && value.size() >= 12) {
      for (size_t at = joined.find(value); at != std::string::npos;
           at = joined.find(value, at + 1)) {
        const size_t from = joined_at[at], to = joined_at[at + value.size() - 1] + 1;
        // Found whole in the text already unless it spans a break.
        if (to - from != value.size() && OnBoundaries(joined, at, value.size(), value)) {
          add(v, from, to);
        }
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
    // A value cut short, as tools print it ("ghp_aB3dE5gH7j...", "sk-...***"):
    // its head of at least kLeastPrefix characters, at the start of a token,
    // before an ellipsis or a mask.
    if (value.size() > kLeastPrefix) {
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
