// How the Codex parser reads one rollout record: unwrapping the envelope and
// the rules for roles, message text and serialised values. Internal to the
// package; exposed for its tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/json/value.h"

namespace strovia::parsers::codex::internal {

// A record after unwrapping: the first of "payload", "item", "message",
// "event" that holds an object, with every key of the outer record that it
// lacks showing through. A record with no such key is its own working record.
// Views only: valid while the record's Document lives.
class WorkingRecord {
 public:
  static WorkingRecord Unwrap(json::Value raw);

  // The inner member under key, else the outer one; absent when neither.
  json::Value Find(std::string_view key) const;
  // The first key whose value is a non-blank text, trimmed; empty otherwise.
  std::string_view String(std::initializer_list<std::string_view> keys) const;
  // The outer record's "type" when not blank (the record's envelope type,
  // kept in "_strovia_envelope_type"), else what the record itself has there.
  std::string_view EnvelopeType() const { return envelope_; }

 private:
  json::Value inner_;
  json::Value outer_;
  std::string_view envelope_;
};

// Which copy of a message a record is: the user interface's event stream or
// the model's response item.
enum class EnvelopeClass { kNone, kEvent, kResponse };
EnvelopeClass MessageEnvelope(const WorkingRecord& r);
std::string_view EnvelopeClassWord(EnvelopeClass c);  // "", "event", "response"

// The record's role word ("user", "assistant", "system", "tool") or empty.
std::string_view ExtractRole(const WorkingRecord& r);
// The record's message text, trimmed; empty when it has none.
std::string ExtractMessageText(const WorkingRecord& r);
// Context that Codex injects as a user turn (instructions, environment).
bool IsInjectedUserContext(std::string_view text);

// A value as event text: a JSON text trimmed, else its compact JSON with
// sorted keys and every number written as a 64-bit float; null is empty.
std::string SerializeValue(json::Value v);
// Appends v as compact JSON with the rules of SerializeValue.
void AppendCompactJSON(std::string& out, json::Value v);

}  // namespace strovia::parsers::codex::internal
