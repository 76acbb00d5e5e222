/*
 * Turns loosely shaped JSON values into trimmed strings, timestamps and flat content text.
 * ExtractContent and ExtractContentBlock call each other, so nested content is flattened depth
 * first, while tool calls pass through FormatToolCall and SerializeValue. None of it reports an
 * error: a value of an unexpected kind yields an empty string or a default Time.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/json/writer.h"
#include "core/base/text.h"
#include "core/parsers/parser.h"
#include "core/parsers/pi/internal.h"

namespace strovia::parsers::pi::internal {
namespace {

constexpr int64_t kMaxUnixSeconds = 99'999'999'999;

void AppendCompactJSON(std::string& out, json::Value v) {
  // Untyped values travel as 64-bit floats ("1.0" is written "1"); a literal
  // beyond the float range keeps its text. Finite by construction, so the
  // writer cannot fail here.
  json::Writer writer(out);
  writer.WriteValue(v, json::NumberLayout::kFloat64);
}

}  // namespace

std::string NormalizeToken(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The size of the number picks its unit: 1767348000 is read as seconds and 1767348000000 as
// milliseconds, both the same instant. A millisecond count must exceed kMaxUnixSeconds in
// magnitude to be taken as one.
base::Time UnixTimestamp(int64_t v) {
  // Zero means no timestamp here, not the start of 1970.
  if (v == 0) return base::Time();
  if (v >= -kMaxUnixSeconds && v <= kMaxUnixSeconds) return base::Time::Unix(v);
  return base::Time::UnixMilli(v);
}

base::Time ParseTimestampValue(json::Value v) {
  if (v.IsNumber()) {
    std::optional<double> d = v.AsDouble();
    if (!d) return base::Time();
    std::optional<int64_t> i = base::FloatToInt(*d);
    return i ? UnixTimestamp(*i) : base::Time();
  }
  if (!v.IsString()) return base::Time();
  std::string_view text = base::TrimSpace(v.String());
  // Digits alone are not RFC 3339, so "1767348000" falls through to the integer branch and gets
  // the same unit choice as a JSON number.
  if (auto t = base::ParseRFC3339(text)) return *t;
  if (std::optional<int64_t> i = base::ParseInt(text)) return UnixTimestamp(*i);
  return base::Time();
}

std::string SerializeValue(json::Value v) {
  if (!v.present() || v.IsNull()) return "";
  if (v.IsString()) return std::string(base::TrimSpace(v.String()));
  std::string out;
  AppendCompactJSON(out, v);
  return out;
}

// The order of the keys is their priority, and presence alone decides: an empty string under the
// first key still hides the second.
json::Value FirstPresent(json::Value obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    json::Value v = obj.Find(key);
    if (v.present()) return v;
  }
  return json::Value();
}

std::string FormatToolCall(std::string_view name, json::Value arguments) {
  std::string args = SerializeValue(arguments);
  if (name.empty()) name = "unknown";
  // Compares the serialised text, so absent, null and empty-object arguments all leave just the
  // name.
  if (args.empty() || args == "{}") return fmt::format("[tool_call: {}]", name);
  return fmt::format("[tool_call: {}] {}", name, args);
}

// The type is lower-cased first, which is why "toolCall" matches "toolcall" below.
std::string ExtractContentBlock(json::Value block) {
  std::string type = NormalizeToken(ExtractString(block, {"type"}));
  if (type == "image" || type == "input_image" || type == "output_image") {
    std::string_view mime = ExtractString(block, {"mimeType", "mime_type", "media_type"});
    return mime.empty() ? "[image]" : fmt::format("[image: {}]", mime);
  }
  if (type == "tool_use" || type == "toolcall" || type == "tool_call") {
    return FormatToolCall(ExtractString(block, {"name", "toolName", "tool_name"}),
                          FirstPresent(block, {"arguments", "input"}));
  }
  if (type == "thinking" || type == "reasoning") {
    std::string_view text = ExtractString(block, {"thinking", "text", "content"});
    return text.empty() ? "[thinking]" : fmt::format("[thinking] {}", text);
  }
  // Blocks of any other type land here; without text, their "content" is flattened recursively.
  std::string_view text = ExtractString(block, {"text"});
  if (!text.empty()) return std::string(text);
  json::Value content = block.Find("content");
  if (content.present()) return ExtractContent(content);
  return "";
}

std::string ExtractContent(json::Value v) {
  if (v.IsString()) return std::string(base::TrimSpace(v.String()));
  if (v.IsObject()) return ExtractContentBlock(v);
  if (!v.IsArray()) return "";
  std::string out;
  for (json::Value el : v.elements()) {
    std::string part;
    if (el.IsString()) {
      part = base::TrimSpace(el.String());
    } else if (el.IsObject()) {
      part = ExtractContentBlock(el);
    }
    // Skipping empty parts avoids blank lines: ["a", "", "b"] gives "a\nb". Numbers and nested
    // arrays also leave the part empty.
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(part);
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace strovia::parsers::pi::internal
