#include <algorithm>
#include <string>

#include "core/redact/redact.h"

namespace strovia::redact {
namespace {

int SeverityRank(std::string_view severity) {
  if (severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  if (severity == "critical") return 4;
  return 0;
}

}  // namespace

std::vector<Finding> MergeFindings(std::vector<Finding> findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.Span.Start != b.Span.Start) return a.Span.Start < b.Span.Start;
    return a.Span.End > b.Span.End;
  });
  std::vector<Finding> out;
  out.reserve(findings.size());
  for (Finding& f : findings) {
    if (f.Span.Start >= f.Span.End) continue;
    if (out.empty() || f.Span.Start >= out.back().Span.End) {
      out.push_back(std::move(f));
      continue;
    }
    Finding& last = out.back();
    last.Span.End = std::max(last.Span.End, f.Span.End);
    if (SeverityRank(f.Severity) > SeverityRank(last.Severity)) {
      last.RuleID = std::move(f.RuleID);
      last.Severity = std::move(f.Severity);
    }
  }
  return out;
}

std::string Redact(std::string_view text, std::vector<Finding> findings) {
  if (findings.empty()) return std::string(text);
  const std::vector<Finding> merged = MergeFindings(std::move(findings));
  const auto size = static_cast<int64_t>(text.size());
  std::string out;
  out.reserve(text.size());
  int64_t cursor = 0;
  for (const Finding& f : merged) {
    if (f.Span.Start < cursor || f.Span.Start < 0 || f.Span.End > size) continue;
    out.append(text.substr(static_cast<size_t>(cursor), static_cast<size_t>(f.Span.Start - cursor)));
    out.append(RedactionMarker(f.RuleID));
    cursor = f.Span.End;
  }
  out.append(text.substr(static_cast<size_t>(cursor)));
  return out;
}

}  // namespace strovia::redact
