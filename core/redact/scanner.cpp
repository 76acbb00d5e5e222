#include <algorithm>
#include <string>

#include "core/base/text.h"
#include "core/redact/redact.h"
#include "core/redact/rules.h"

namespace strovia::redact {
namespace {

using internal::Profile;
using internal::Rule;

void ScanRule(const Rule& rule, std::string_view text, const Profile* entropy_of,
              std::vector<Finding>& out) {
  for (const auto& [start, end] : internal::FindAll(rule, text)) {
    if (entropy_of != nullptr &&
        internal::ShannonEntropy(text.substr(start, end - start)) < entropy_of->entropy_threshold) {
      continue;
    }
    out.push_back(
        Finding{std::string(rule.id), std::string(rule.severity),
                schema::TextSpan{static_cast<int64_t>(start), static_cast<int64_t>(end)}});
  }
}

// Which patterns (rules in order, then the entropy rule) can match anywhere in
// the text, found in one pass. When the pass cannot tell, every rule runs.
std::vector<bool> Candidates(const Profile& p, std::string_view text) {
  const size_t n = p.rules.size() + 1;
  if (p.prefilter == nullptr) return std::vector<bool>(n, true);
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (!p.prefilter->Match(text, &hits, &info) && info.kind != RE2::Set::kNoError) {
    return std::vector<bool>(n, true);
  }
  std::vector<bool> out(n, false);
  for (int i : hits) {
    if (i >= 0 && static_cast<size_t>(i) < n) out[static_cast<size_t>(i)] = true;
  }
  return out;
}

}  // namespace

base::Result<Scanner> NewScannerForLevel(std::string_view level) {
  const std::string normalized = base::ToLower(base::TrimSpace(level));
  if (normalized.empty() || normalized == "standard") return Scanner(&internal::StandardProfile());
  if (normalized == "strict") return Scanner(&internal::StrictProfile());
  return base::Fail(base::Errorf("unknown redaction profile {}", base::Quote(level)));
}

const Scanner& StandardScanner() {
  static const Scanner* scanner = new Scanner(*NewScannerForLevel("standard"));
  return *scanner;
}

std::vector<Finding> Scanner::Scan(std::string_view text) const {
  const Profile& p = *profile_;
  std::vector<Finding> found, deferred;
  auto scan = [&](const internal::MatchText& read) {
    const std::string_view view = read.view();
    const size_t found_before = found.size(), deferred_before = deferred.size();
    const std::vector<bool> candidates = Candidates(p, view);
    for (size_t i = 0; i < p.rules.size(); ++i) {
      if (candidates[i])
        ScanRule(p.rules[i], view, nullptr, p.rules[i].deferred ? deferred : found);
    }
    if (candidates[p.rules.size()]) ScanRule(p.entropy, view, &p, found);
    if (!read.normalized()) return;
    for (auto* list : {&found, &deferred}) {
      for (size_t i = list == &found ? found_before : deferred_before; i < list->size(); ++i) {
        schema::TextSpan& span = (*list)[i].Span;
        const auto [start, end] =
            read.Original(static_cast<size_t>(span.Start), static_cast<size_t>(span.End));
        span = schema::TextSpan{static_cast<int64_t>(start), static_cast<int64_t>(end)};
      }
    }
  };
  const internal::MatchText normalized(text);
  scan(normalized);
  if (normalized.normalized()) scan(internal::MatchText(text, false));
  return internal::MergeDeferred(MergeFindings(std::move(found)),
                                 MergeFindings(std::move(deferred)));
}

std::vector<Finding> Scan(const Scanner* scanner, std::string_view text) {
  return (scanner != nullptr ? *scanner : StandardScanner()).Scan(text);
}

std::string RedactionMarker(std::string_view rule_id) {
  std::string out;
  out.reserve(rule_id.size() + 12);
  out.append("[REDACTED:").append(rule_id).append("]");
  return out;
}

}  // namespace strovia::redact
