// URLs as the system reads them before deciding where a request may go, and
// the rules by which each surface decides that a host is this machine.
//
//   auto u = TRY(http::ParseURL(endpoint));
//   if (!http::ValidControlEndpoint(*u)) ...   // the token would leave unencrypted
//
// ParseURL reads the common generic syntax (scheme, authority, path, query,
// fragment) and resolves nothing: no DNS, no normalisation. Its errors never
// quote the URL, since a signed URL's query is a credential.
//
// The loopback rules differ per surface on purpose, and each keeps its own
// name: the cloud API's control endpoint, the signed URLs of object storage,
// the account calls (login, refresh, logout) and the local API. All functions
// here are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::http {

struct URL {
  std::string Scheme;    // lower-cased
  bool HasUser = false;  // an "@" in the authority, even with nothing before it
  std::string Host;      // as written, port included ("[::1]:8080")
  std::string Path;      // as written, escapes kept
  std::string RawQuery;  // empty for a URL ending in "?"
  std::string Fragment;  // empty for a URL ending in "#"
  std::string Opaque;    // "scheme:opaque" forms, which have no authority

  // Host without its port and without IPv6 brackets.
  std::string Hostname() const;
};

// Fails on control characters, a scheme that starts with ":", a bad port, a
// host character outside the URL syntax, or a malformed "%" escape.
base::Result<URL> ParseURL(std::string_view text);

// ---- which hosts are this machine ----

// The cloud API's rule, for endpoints that receive the bearer token: the host
// name (port and brackets removed), trimmed and lower-cased, is "localhost",
// "127.0.0.1" or "::1"; or an IP literal whose canonical form is exactly
// 127.0.0.1 or ::1 (so ::ffff:127.0.0.1 and 0:0:0:0:0:0:0:1 pass, while other
// loopback addresses such as 127.0.0.2 do not).
bool IsControlLoopbackHost(std::string_view hostname);

// The signed-URL rule: the host name, trimmed and lower-cased, is exactly
// "localhost", "127.0.0.1" or "::1". IP literals are not interpreted.
bool IsSignedURLLoopbackHost(std::string_view hostname);

// The account calls' rule: "localhost", a dotted-quad IPv4 literal in
// 127.0.0.0/8 (each part 1 to 3 digits, at most 255), or "::1"; brackets
// optional, letter case ignored.
bool IsAccountLoopbackHost(std::string_view host);

// The local API's rule for addresses: an IP literal in a loopback range
// (127.0.0.0/8, ::1, or an IPv4-mapped IPv6 address of 127.0.0.0/8). Brackets
// are not accepted here.
bool IsLoopbackIP(std::string_view host);

// The local API's rule for names: "localhost" in any letter case, or
// IsLoopbackIP.
bool IsLocalAPILoopbackHost(std::string_view host);

// Whether a bearer token may go to this control endpoint: any https URL; an
// http URL only to IsControlLoopbackHost. Every other scheme is refused.
bool ValidControlEndpoint(const URL& u);

// Whether a signed URL may be used: https; http only to
// IsSignedURLLoopbackHost; nothing else.
bool ValidSignedURL(const URL& u);

// ---- host and port texts ----

// The host of "host", "host:port", "[v6]" or "[v6]:port" (a Host header or a
// peer address) with the port and then any surrounding square brackets
// removed. A bare IPv6 literal (more than one ":") is returned whole.
std::string_view HostWithoutPort(std::string_view hostport);

struct HostPort {
  std::string_view host;  // brackets removed
  std::string_view port;  // the text after the separating ":", possibly empty
};
// "host:port" or "[host]:port" split at the port's ":", as a dialler reads an
// address: the port's ":" is required, a host without brackets holds no ":",
// and nothing may follow "]" but the port. nullopt otherwise.
std::optional<HostPort> SplitHostPort(std::string_view hostport);

// A port written in decimal digits only, 1 to 65535; nullopt otherwise.
std::optional<int> ParsePort(std::string_view digits);

// Whether `text` is an IPv6 address literal (no brackets).
bool IsIPv6Literal(std::string_view text);

}  // namespace strovia::http
