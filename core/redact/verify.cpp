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
  const auto start = static_cast<size_t>(span.Start);
  const auto end = static_cast<size_t>(span.End);

  const internal::Profile& p = internal::StrictProfile();
  bool rule_inside = false, starts = false, ends = false;
  auto visit = [&](const internal::MatchText& match_text, const internal::Rule& rule,
                   bool entropy) {
    const std::string_view view = match_text.view();
    for (const auto& [view_start, view_end] : internal::FindAll(rule, view)) {
      if (entropy && internal::ShannonEntropy(view.substr(view_start, view_end - view_start)) <
                         p.entropy_threshold) {
        continue;
      }
      const auto [s, e] = match_text.Original(view_start, view_end);
      if (s == start) starts = true;
      if (e == end) ends = true;
      if (rule.id == rule_id && s >= start && e <= end) rule_inside = true;
    }
  };
  // Both ways the scanner reads the text.
  const internal::MatchText normalized(text);
  for (const internal::Rule& r : p.rules) visit(normalized, r, false);
  visit(normalized, p.entropy, true);
  if (normalized.normalized()) {
    const internal::MatchText as_written(text, false);
    for (const internal::Rule& r : p.rules) visit(as_written, r, false);
    visit(as_written, p.entropy, true);
  }
  return rule_inside && starts && ends;
}

}  // namespace strovia::redact
