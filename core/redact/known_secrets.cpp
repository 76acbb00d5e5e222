#include "core/redact/known_secrets.h"

namespace strovia::redact {

void KnownSecrets::Add(std::string_view text, std::span<const Finding> findings) {
  for (const Finding& f : findings) {
    if (f.Span.Start < 0 || f.Span.End > static_cast<int64_t>(text.size()) ||
        f.Span.End - f.Span.Start < static_cast<int64_t>(kLeastLength)) {
      continue;
    }
    const std::string_view value = text.substr(static_cast<size_t>(f.Span.Start),
                                               static_cast<size_t>(f.Span.End - f.Span.Start));
    bool known = false;
    for (const Value& v : values_) known = known || v.text == value;
    if (!known) values_.push_back({std::string(value), f.RuleID, f.Severity});
  }
}

void KnownSecrets::AddScanned(std::string_view text) {
  if (text.empty()) return;
  Add(text, StandardScanner().Scan(text));
}

std::vector<Finding> KnownSecrets::With(std::string_view text,
                                        std::vector<Finding> findings) const {
  const size_t found = findings.size();
  for (const Value& v : values_) {
    for (size_t at = text.find(v.text); at != std::string_view::npos;
         at = text.find(v.text, at + 1)) {
      findings.push_back({v.rule_id,
                          v.severity,
                          {static_cast<int64_t>(at), static_cast<int64_t>(at + v.text.size())}});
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
