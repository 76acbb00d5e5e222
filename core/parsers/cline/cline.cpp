/*
 * Reads the whole file into memory, then picks one of three parsers by the lower-cased base name;
 * a name that matches none is reported as malformed, but only after the read has succeeded.
 */
#include "core/parsers/cline/cline.h"

#include "core/base/text.h"
#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline {

base::Result<ParsedSession> ParseFile(const std::string& path, const ParseOptions& options) {
  base::Result<std::string> bytes = internal::readFile(path);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "open Cline file"));

  const std::string_view name = internal::baseName(path);
  const std::string lower = base::ToLower(name);
  // The suffix itself is 14 bytes long, so a file named just ".messages.json" passes too.
  if (lower.size() >= 14 && base::HasSuffix(lower, ".messages.json")) {
    return internal::parseCurrent(path, *bytes, options);
  }
  if (lower == "ui_messages.json") return internal::parseLegacyUI(path, *bytes, options);
  if (lower == "api_conversation_history.json" || lower == "claude_messages.json") {
    return internal::parseLegacyAPI(path, *bytes, options);
  }
  return base::Fail(MalformedErrorf("parse Cline {}: unsupported artifact", name));
}

}  // namespace strovia::parsers::cline
