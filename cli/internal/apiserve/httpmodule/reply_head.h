// The status line and header of the replies the transport writes: its own
// error replies, and the head of each reply a handler made.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/apiserve/http_transport.h"

namespace strovia_http {

// A whole reply that the transport makes itself, with the API's error body;
// it closes the connection.
std::string ErrorReply(int status, std::string_view text);

// The head of a handler's reply. Fields that would break its framing or
// split it are left out; the framing (chunked, or length when given) and
// the connection's fate (keep) are the transport's.
std::string ReplyHead(const StroviaHttpReply& reply, unsigned version, bool keep, bool chunked,
                      std::optional<uint64_t> length);

// A status whose reply carries no body.
inline bool NoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace strovia_http
