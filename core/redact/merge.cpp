#include <algorithm>
#include <string>

#include "core/redact/redact.h"
#include "core/redact/rules.h"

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

namespace internal {

std::vector<Finding> MergeDeferred(std::vector<Finding> older, std::vector<Finding> deferred) {
  if (deferred.empty()) return older;
  struct Tagged {
    Finding finding;
    bool deferred;
  };
  std::vector<Tagged> all;
  all.reserve(older.size() + deferred.size());
  for (Finding& f : older) all.push_back({std::move(f), false});
  for (Finding& f : deferred) all.push_back({std::move(f), true});
  std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
    if (a.finding.Span.Start != b.finding.Span.Start)
      return a.finding.Span.Start < b.finding.Span.Start;
    return a.finding.Span.End > b.finding.Span.End;
  });
  std::vector<Tagged> out;
  out.reserve(all.size());
  for (Tagged& t : all) {
    if (t.finding.Span.Start >= t.finding.Span.End) continue;
    if (out.empty() || t.finding.Span.Start >= out.back().finding.Span.End) {
      out.push_back(std::move(t));
      continue;
    }
    Tagged& last = out.back();
    last.finding.Span.End = std::max(last.finding.Span.End, t.finding.Span.End);
    const bool takes_over = last.deferred != t.deferred ? last.deferred
                                                        : SeverityRank(t.finding.Severity) >
                                                              SeverityRank(last.finding.Severity);
    if (takes_over) {
      last.finding.RuleID = std::move(t.finding.RuleID);
      last.finding.Severity = std::move(t.finding.Severity);
      last.deferred = t.deferred;
    }
  }
  std::vector<Finding> merged;
  merged.reserve(out.size());
  for (Tagged& t : out) merged.push_back(std::move(t.finding));
  return merged;
}

}  // namespace internal

std::string Redact(std::string_view text, std::vector<Finding> findings) {
  if (findings.empty()) return std::string(text);
  const std::vector<Finding> merged = MergeFindings(std::move(findings));
  const auto size = static_cast<int64_t>(text.size());
  std::string out;
  out.reserve(text.size());
  int64_t cursor = 0;
  for (const Finding& f : merged) {
    if (f.Span.Start < cursor || f.Span.Start < 0 || f.Span.End > size) continue;
    out.append(
        text.substr(static_cast<size_t>(cursor), static_cast<size_t>(f.Span.Start - cursor)));
    out.append(RedactionMarker(f.RuleID));
    cursor = f.Span.End;
  }
  out.append(text.substr(static_cast<size_t>(cursor)));
  return out;
}

std::string RedactStandard(std::string_view text) {
  return Redact(text, StandardScanner().Scan(text));
}

}  // namespace strovia::redact
