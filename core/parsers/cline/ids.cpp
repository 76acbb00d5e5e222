#include <string>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline::internal {

std::string stableID(std::string_view source_session_id) {
  std::string joined = "cline:";
  joined.append(source_session_id);
  std::string lowered = base::ToLower(base::TrimSpace(joined));
  // Only the plain space: other white space inside an id is kept as written.
  for (char& c : lowered) {
    if (c == ' ') c = '_';
  }
  return lowered;
}

std::string stableRecordID(std::string_view session_id, std::string_view kind,
                           std::string_view seed, int64_t position) {
  std::string seed_text(base::TrimSpace(seed));
  if (seed_text.empty()) seed_text = std::to_string(position);

  std::string input(kind);
  input.push_back('\0');
  input.append(seed_text);
  const base::Sha256Digest digest = base::Sha256(input);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(session_id);
  id.push_back(':');
  id.append(kind);
  id.push_back(':');
  for (int i = 0; i < 8; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0f]);
  }
  return id;
}

std::string eventSourceSeed(std::string_view source_message_id, const schema::Event& event,
                            int64_t message_position, int64_t event_position) {
  std::string seed(base::TrimSpace(source_message_id));
  if (seed.empty()) {
    auto it = event.Metadata.find("tool_call_id");
    if (it != event.Metadata.end()) seed = std::string(base::TrimSpace(it->second));
    // A tool call and its result share the call id, and messages without an
    // id are common in conversation histories: the event type keeps the two
    // events' ids apart.
    if (!seed.empty()) seed += ":" + event.Type;
  }
  if (seed.empty()) seed = std::to_string(message_position);
  seed.push_back(':');
  seed.append(std::to_string(event_position));
  return seed;
}

}  // namespace strovia::parsers::cline::internal
