#include "core/redact/excerpt.h"

#include <algorithm>

namespace strovia::redact {
namespace {

// The findings as spans of the window, from every place it lies at; false
// when it lies at none of them.
bool WindowFindings(std::string_view stored, const std::vector<Finding>& findings,
                    std::string_view window, std::span<const size_t> begins,
                    std::vector<Finding>& out) {
  const auto len = static_cast<int64_t>(window.size());
  bool placed = false;
  for (const size_t b : begins) {
    if (b > stored.size() || stored.substr(b, window.size()) != window) continue;
    placed = true;
    const auto begin = static_cast<int64_t>(b);
    for (const Finding& f : findings) {
      const int64_t s = std::max(f.Span.Start, begin) - begin;
      const int64_t e = std::min(f.Span.End, begin + len) - begin;
      if (s < e) out.push_back(Finding{f.RuleID, f.Severity, schema::TextSpan{s, e}});
    }
  }
  out = MergeFindings(std::move(out));
  return placed;
}

// `window` with `secret` (merged spans of it) replaced by markers and the
// parts of `highlights` outside them enclosed in `marks`.
std::string Render(std::string_view window, const std::vector<Finding>& secret,
                   const std::vector<schema::TextSpan>& highlights, HighlightMarks marks) {
  const auto end = static_cast<int64_t>(window.size());
  std::string out;
  out.reserve(window.size() + 16);
  size_t fi = 0, hi = 0;
  bool open = false;
  auto close = [&] {
    if (open) out.append(marks.close);
    open = false;
  };
  int64_t p = 0;
  while (p < end) {
    if (fi < secret.size() && secret[fi].Span.Start <= p) {
      close();
      out.append(RedactionMarker(secret[fi].RuleID));
      p = std::max(p, secret[fi].Span.End);
      ++fi;
      continue;
    }
    while (hi < highlights.size() && highlights[hi].End <= p) ++hi;
    int64_t next = fi < secret.size() ? std::min(secret[fi].Span.Start, end) : end;
    if (hi < highlights.size() && highlights[hi].Start <= p) {
      if (!open) out.append(marks.open);
      open = true;
      next = std::min(next, highlights[hi].End);
    } else if (hi < highlights.size()) {
      next = std::min(next, highlights[hi].Start);
    }
    out.append(window.substr(static_cast<size_t>(p), static_cast<size_t>(next - p)));
    p = next;
    if (hi < highlights.size() && highlights[hi].End <= p) close();
  }
  close();
  return out;
}

}  // namespace

std::string RedactedExcerpt(std::string_view stored, const std::vector<Finding>& findings,
                            std::string_view window, std::span<const size_t> begins,
                            const std::vector<schema::TextSpan>& highlights, HighlightMarks marks) {
  std::vector<Finding> secret;
  // Nothing in the stored text is secret, wherever the window came from.
  if (!findings.empty() && !WindowFindings(stored, findings, window, begins, secret)) {
    return RedactionMarker(findings.front().RuleID);
  }
  return Render(window, secret, highlights, marks);
}

}  // namespace strovia::redact
