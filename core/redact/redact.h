// The secret scanner and redactor. Every text that leaves the archive for a
// reader passes through Scan and Redact, which put "[REDACTED:<rule id>]" in
// place of each secret. The stored text itself is never changed here.
//
// Matching is linear in the length of the text whatever it holds (RE2, no
// backtracking engine), so hostile input cannot slow a scan down
// catastrophically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/schema/schema.h"

namespace strovia::redact {

// One secret found in a text. Span holds byte offsets into the scanned text,
// half-open.
struct Finding {
  std::string RuleID;
  schema::RedactionSeverity Severity;
  schema::TextSpan Span;
};

namespace internal {
struct Profile;
}

// A set of detection rules at one level. Immutable once built; cheap to copy
// (the compiled patterns are shared, compiled once per process and level);
// safe to use from several threads at once.
class Scanner {
 public:
  // The findings in `text`, merged: sorted by start, spans disjoint (see
  // MergeFindings). Never fails.
  std::vector<Finding> Scan(std::string_view text) const;

 private:
  explicit Scanner(const internal::Profile* profile) : profile_(profile) {}
  const internal::Profile* profile_;  // not owned; lives for the process

  friend base::Result<Scanner> NewScannerForLevel(std::string_view level);
};

// "standard" or "strict", trimmed and without regard to case; blank means
// "standard". Anything else fails with "unknown redaction profile %q", quoting
// the level exactly as passed.
base::Result<Scanner> NewScannerForLevel(std::string_view level);

// The standard scanner, the one every outbound path uses.
const Scanner& StandardScanner();

// Scan with `scanner`, or with the standard scanner when it is null.
std::vector<Finding> Scan(const Scanner* scanner, std::string_view text);

// "[REDACTED:<rule id>]".
std::string RedactionMarker(std::string_view rule_id);

// Sorted by start (longer first on equal starts; equal spans keep their
// order), empty or reversed spans dropped, overlapping findings merged into
// one that ends at the furthest end and carries the id and severity of the
// most severe of them (the earlier one on equal severity). Touching findings
// stay apart.
std::vector<Finding> MergeFindings(std::vector<Finding> findings);

// `text` with each finding (merged first, so any list will do) replaced by
// its RedactionMarker. Findings that do not fit the text are ignored and their
// text is kept.
std::string Redact(std::string_view text, std::vector<Finding> findings);

// `text` as a reader may see it: Redact(text, StandardScanner().Scan(text)).
// The one call for a text that is shown, exported or sent whole; a piece cut
// from a stored text goes through pieces.h or excerpt.h instead.
std::string RedactStandard(std::string_view text);

// True when `span` of `text` still bounds what the scanner reported as a
// finding of `rule_id` at any level: a match of that rule lies inside the
// span, and the span starts and ends where matches of the scanner's rules
// start and end (a finding may be several overlapping matches merged into
// one). A span that has gone stale because the text changed fails this test.
// An unknown rule id never holds.
bool SpanHoldsRule(std::string_view text, schema::TextSpan span, std::string_view rule_id);

}  // namespace strovia::redact
