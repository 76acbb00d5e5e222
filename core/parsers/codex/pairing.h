// Codex writes every user and agent message twice: once as a response item
// (what the model saw) and once as an event message (what the user interface
// showed). Pairing finds the two copies so that each message is kept once,
// also across the boundary of an incremental import. Internal to the package;
// exposed for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/parsers/codex/record.h"
#include "core/schema/schema.h"

namespace strovia::parsers::codex::internal {

// What pairing needs of one working record. Role and Text are empty unless
// the record holds a message (both not empty).
struct MessageRecord {
  base::Time Time;
  EnvelopeClass Class = EnvelopeClass::kNone;
  std::string Role;      // injected user context already counted as "system"
  std::string Text;      // trimmed
  std::string SourceID;  // first non-blank "id", "message_id" or "uuid"

  bool HasKey() const { return !Role.empty() && !Text.empty(); }
};

struct Pairing {
  std::vector<bool> Skip;              // positions not to turn into messages
  std::vector<int64_t> ContentSource;  // position whose role and text to use; -1 for itself
  std::vector<bool> RepeatsStored;     // positions that repeat the stored last message
};

// Within one second (inclusive), or either time unknown.
bool MessageTimesMatch(const base::Time& a, const base::Time& b);

// Pairs the copies among records; `last` is the stored last message of a
// resumed session, if any.
Pairing PairDuplicates(const std::vector<MessageRecord>& records,
                       const std::optional<schema::Message>& last);

}  // namespace strovia::parsers::codex::internal
