#include <string>

#include "core/redact/redact.h"
#include "core/redact/rules.h"

namespace strovia::redact {

// Checked against the strict level, whose rules include every standard rule
// and whose entropy rule reports every standard entropy match at the same span
// (a lower threshold, and the same greedy end from the same start), so a
// finding of either level is recognised. The matches are the scanner's own,
// from the one match step, so a finding is recognised exactly when the
// scanner would still report it.
bool SpanHoldsRule(std::string_view text, schema::TextSpan span, std::string_view rule_id) {
  if (span.Start < 0 || span.Start >= span.End || span.End > static_cast<int64_t>(text.size())) {
    return false;
  }
  const auto start = static_cast<size_t>(span.Start);
  const auto end = static_cast<size_t>(span.End);
  bool rule_inside = false, starts = false, ends = false;
  internal::ForEachFinding(
      internal::StrictProfile(), text, nullptr,
      [&](const internal::Rule& rule, size_t s, size_t e) {
        if (s == start) starts = true;
        if (e == end) ends = true;
        if (rule.id == rule_id && s >= start && e <= end) rule_inside = true;
      },
      /*as_written=*/true);
  return rule_inside && starts && ends;
}

}  // namespace strovia::redact
