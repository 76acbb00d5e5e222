/*
 * Reads values out of a request, fills in a reply, and makes the ids, secrets and hashes that
 * handlers store. The lookups answer an absent value with empty text, so a handler that must tell
 * a missing header from an empty one asks HasHeader. Errors go through the same JSON path as
 * ordinary replies. NextID advances a counter in the shared state, so it relies on the state's
 * lock being held.
 */
#include "tests/fakes/service.h"

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/text.h"

namespace strovia::fakes::internal {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::AsciiLower(k) == base::AsciiLower(name)) return v;
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::AsciiLower(k) == base::AsciiLower(name)) return true;
  return false;
}

std::string Request::Query(std::string_view key) const {
  auto it = query_params.find(std::string(key));
  return it == query_params.end() ? "" : it->second;
}

// A 204 carries no content, so the default JSON content type has to go along with the body.
void ReplyNoContent(Reply& reply) {
  reply.status = 204;
  reply.body.clear();
  reply.content_type.clear();
}

void ReplyError(Reply& reply, int status, std::string_view code, std::string_view message,
                bool retryable) {
  ReplyJSON(reply, status,
            wire::ErrorBody{.Code = std::string(code),
                            .Error = std::string(code),
                            .Message = std::string(message),
                            .Retryable = retryable});
}

std::string NewSecret(std::string_view prefix) {
  // Sixteen bytes become 32 hex digits after the prefix.
  unsigned char bytes[16];
  // The stand-in is test code: a failing random source is not worth a path.
  if (!base::SecureRandom(bytes, sizeof bytes)) return std::string(prefix) + "0";
  return std::string(prefix) +
         base::HexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

std::string NextID(State& state, std::string_view prefix) {
  // One counter serves all prefixes: if "sb_" takes 7, the next id of another kind ends in 8.
  return std::string(prefix) + std::to_string(state.next_id++);
}

std::string Sha256Hex(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

std::string TextOf(const json::Node& record, std::string_view key) {
  const json::Node* n = record.kind() == json::Kind::kObject ? record.Find(key) : nullptr;
  return n ? n->text() : "";
}

}  // namespace strovia::fakes::internal
