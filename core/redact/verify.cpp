#include <string>

#include "core/redact/redact.h"
#include "core/redact/rules.h"

namespace strovia::redact {

// Checked against the strict level, whose rules include every standard rule
// and whose entropy rule reports every standard entropy match at the same span
// (a lower threshold, and the same greedy end from the same start), so a
// finding of either level is recognised.
bool SpanHoldsRule(std::string_view text, schema::TextSpan span, std::string_view rule_id) {
  if (span.Start < 0 || span.Start >= span.End || span.End > static_cast<int64_t>(text.size())) {
    return false;
  }
  std::string repaired;
  if (internal::RepairForMatching(text, repaired)) text = repaired;
  const auto start = static_cast<size_t>(span.Start);
  const auto end = static_cast<size_t>(span.End);

  const internal::Profile& p = internal::StrictProfile();
  bool rule_inside = false, starts = false, ends = false;
  auto visit = [&](const internal::Rule& rule, bool entropy) {
    for (const auto& [s, e] : internal::FindAll(rule, text)) {
      if (entropy && internal::ShannonEntropy(text.substr(s, e - s)) < p.entropy_threshold)
        continue;
      if (s == start) starts = true;
      if (e == end) ends = true;
      if (rule.id == rule_id && s >= start && e <= end) rule_inside = true;
    }
  };
  for (const internal::Rule& r : p.rules) visit(r, false);
  visit(p.entropy, true);
  return rule_inside && starts && ends;
}

}  // namespace strovia::redact
