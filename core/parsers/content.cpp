/*
 * Reduces a message content value to trimmed text, looking one level deep into a list and skipping
 * elements that are not objects or give no text.
 */
#include "core/parsers/content.h"

#include <string_view>

#include "core/base/text.h"
#include "core/parsers/parser.h"

namespace strovia::parsers {

std::string ExtractContent(json::Value content) {
  if (content.IsString()) return std::string(base::TrimSpace(content.String()));
  if (!content.IsArray()) return "";
  std::string out;
  for (json::Value el : content.elements()) {
    if (!el.IsObject()) continue;
    std::string_view text = ExtractString(el, {"text", "content"});
    if (text.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(text);
  }
  std::string_view trimmed = base::TrimSpace(out);
  // Equal sizes mean nothing was trimmed, so `out` is returned without another copy.
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

}  // namespace strovia::parsers
