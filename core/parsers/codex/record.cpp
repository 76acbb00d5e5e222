/*
 * Reads fields of one parsed JSON record whether they sit in a nested object or beside it. Unwrap
 * picks the inner object and keeps the outer one, Find and String look inside first and then
 * outside, and the functions for envelope, role and message text build on these lookups. The views
 * that String returns borrow from the parsed values, while ExtractMessageText and SerializeValue
 * return strings of their own.
 */
#include "core/parsers/codex/record.h"

#include <algorithm>
#include <vector>

#include "core/base/json/writer.h"
#include "core/base/text.h"
#include "core/parsers/content.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::codex::internal {

WorkingRecord WorkingRecord::Unwrap(json::Value raw) {
  WorkingRecord r;
  r.inner_ = raw;
  // The first key that holds an object wins, and only one level is opened. A "message" that is
  // plain text does not match, so such a record stays its own inner object and ExtractMessageText
  // can read the text.
  for (std::string_view key : {"payload", "item", "message", "event"}) {
    json::Value v = raw.Find(key);
    if (v.IsObject()) {
      r.inner_ = v;
      r.outer_ = raw;
      break;
    }
  }
  if (r.outer_.present()) r.envelope_ = ExtractString(r.outer_, {"type"});
  // Reached when there is no outer object or it has no type. If this field is missing too, the
  // envelope stays empty and MessageEnvelope answers kNone.
  if (r.envelope_.empty()) r.envelope_ = r.String({"_strovia_envelope_type"});
  return r;
}

json::Value WorkingRecord::Find(std::string_view key) const {
  json::Value v = inner_.Find(key);
  if (v.present() || !outer_.present()) return v;
  return outer_.Find(key);
}

// An inner value of the wrong type still hides the outer one under the same key: the search goes
// on with the next key, not with the outer object.
std::string_view WorkingRecord::String(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys) {
    json::Value v = Find(key);
    if (!v.IsString()) continue;
    std::string_view text = base::TrimSpace(v.String());
    if (!text.empty()) return text;
  }
  return {};
}

EnvelopeClass MessageEnvelope(const WorkingRecord& r) {
  std::string envelope = base::ToLower(r.EnvelopeType());
  if (envelope != "event_msg" && envelope != "response_item") return EnvelopeClass::kNone;
  // If the payload has no type, this lookup falls back to the outer one, such as "event_msg",
  // which matches no message word and so gives kNone.
  std::string type = base::ToLower(r.String({"type"}));
  if (envelope == "event_msg") {
    if (type == "user_message" || type == "agent_message" || type == "assistant_message") {
      return EnvelopeClass::kEvent;
    }
    return EnvelopeClass::kNone;
  }
  return type == "message" ? EnvelopeClass::kResponse : EnvelopeClass::kNone;
}

std::string_view EnvelopeClassWord(EnvelopeClass c) {
  switch (c) {
    case EnvelopeClass::kEvent:
      return "event";
    case EnvelopeClass::kResponse:
      return "response";
    case EnvelopeClass::kNone:
      break;
  }
  return "";
}

namespace {

std::string_view ParseRole(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "user") return "user";
  if (w == "assistant") return "assistant";
  if (w == "system" || w == "developer") return "system";
  if (w == "tool") return "tool";
  return "";
}

}  // namespace

// A known role word wins over the type. An unknown one does not end the search: with type
// "agent_message" the answer is still "assistant".
std::string_view ExtractRole(const WorkingRecord& r) {
  std::string_view role = ParseRole(r.String({"role", "author"}));
  if (!role.empty()) return role;
  std::string type = base::ToLower(r.String({"type"}));
  if (type == "user_message" || type == "input_text") return "user";
  if (type == "agent_message" || type == "assistant_message" || type == "output_text" ||
      type == "response") {
    return "assistant";
  }
  if (type == "system_message") return "system";
  return "";
}

std::string ExtractMessageText(const WorkingRecord& r) {
  std::string text = ExtractContent(r.Find("content"));
  if (!text.empty()) return text;
  std::string_view s = r.String({"text", "summary"});
  if (s.empty()) s = r.String({"message"});
  if (!s.empty()) return std::string(s);
  json::Value output = r.Find("output");
  if (output.IsObject()) return ExtractContent(output.Find("content"));
  return "";
}

bool IsInjectedUserContext(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  for (std::string_view prefix :
       {"# AGENTS.md instructions", "<codex_delegation>", "<environment_context>",
        "<in-app-browser-context", "<permissions instructions>", "<recommended_plugins>"}) {
    if (base::HasPrefix(t, prefix)) return true;
  }
  return false;
}

void AppendCompactJSON(std::string& out, json::Value v) {
  // Untyped values travel as 64-bit floats ("1.0" is written "1"); a literal
  // beyond the float range keeps its text. Finite by construction, so the
  // writer cannot fail here.
  json::Writer writer(out);
  writer.WriteValue(v, json::NumberLayout::kFloat64);
}

// Strings come out trimmed and without quotes, other values as compact JSON, so false gives
// "false". Null gives an empty text, which lets FirstSerialized try its next key.
std::string SerializeValue(json::Value v) {
  if (!v.present() || v.IsNull()) return "";
  if (v.IsString()) return std::string(base::TrimSpace(v.String()));
  std::string out;
  AppendCompactJSON(out, v);
  return out;
}

}  // namespace strovia::parsers::codex::internal
