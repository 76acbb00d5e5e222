#include <string>

#include "core/base/text.h"
#include "core/redact/redact.h"
#include "core/redact/rules.h"

namespace strovia::redact {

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
  return internal::CollectFindings(*profile_, text, nullptr);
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
