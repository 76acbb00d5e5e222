/*
 * Replaces the secrets in a text with markers and, for listings, then flattens the redacted result
 * to one line.
 */
#include "cli/internal/cli/printed_text.h"

#include "core/redact/redact.h"

namespace strovia::cli {

std::string redactedText(std::string_view text) {
  const redact::Scanner& scanner = redact::StandardScanner();
  return redact::Redact(text, scanner.Scan(text));
}

std::string redactedLine(std::string_view text) {
  // Redaction comes first, so the scanner still sees the original line breaks.
  const std::string redacted = redactedText(text);
  std::string out;
  out.reserve(redacted.size());
  for (size_t i = 0; i < redacted.size(); ++i) {
    const char c = redacted[i];
    if (c == '\r' && i + 1 < redacted.size() && redacted[i + 1] == '\n') continue;  // one break, one blank
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

}  // namespace strovia::cli
