// The checks that decide who may talk to the local API: the web origins
// allowed to read its replies, the loopback test for the application's files,
// and the token comparisons of authentication. All pure and thread-safe.
#pragma once

#include <string_view>

#include "cli/internal/apiserve/http.h"

namespace strovia::apiserve {

// The cookie that carries the token for the application served on the same
// origin.
inline constexpr std::string_view kSessionCookieName = "strovia_local_session";

// An IP address literal in a loopback range: 127.0.0.0/8, ::1, or an
// IPv4-mapped IPv6 address of 127.0.0.0/8. Brackets are not accepted here.
bool isLoopbackIP(std::string_view host);

// "http://" (scheme in any letter case) with a loopback host ("localhost" in
// any case, a 127.0.0.0/8 literal, or [::1]) and an explicit port 1-65535,
// and nothing else: no user information, path (not even "/"), query or
// fragment. HTTPS, "null" and every other value are refused.
bool isAllowedWebOrigin(std::string_view origin);

// The Host header (port removed, brackets stripped) is "localhost" or a
// loopback literal, and the peer address is a loopback IP address.
bool isLoopbackRequest(const Request& r);

// The text holds a control character: a byte below 0x20, DEL, or a C1
// control (U+0080 to U+009F) in UTF-8. No path of the API or the application
// has one, and the file system would stop reading a name at a NUL.
bool hasControlCharacter(std::string_view text);

// The "Authorization" header, trimmed, is "Bearer " followed by the token
// (the rest trimmed). `token` is the expected token, already trimmed; a blank
// one never matches. The comparison takes the same time for every token of
// the right length.
bool validBearerToken(const Request& r, std::string_view token);

// The first cookie named strovia_local_session holds exactly the token;
// compared like validBearerToken.
bool validLocalSessionCookie(const Request& r, std::string_view token);

}  // namespace strovia::apiserve
