#include "cli/internal/api/guard.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/base/text.h"

namespace strovia::api {
namespace {

// Equal length and equal bytes; every byte pair is compared before the one
// decision, so the time does not tell how much of a guess was right.
bool ConstantTimeEqual(std::string_view got, std::string_view want) {
  if (got.empty() || want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port", as Go's
// SplitHostPort would give it when a port is present.
std::string_view HostWithoutPort(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return hostport;
    return hostport.substr(0, close + 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return hostport;
  // A bare IPv6 literal has several colons and no port.
  if (hostport.find(':') != colon) return hostport;
  return hostport.substr(0, colon);
}

bool IsLoopbackHostName(std::string_view host) {
  return base::EqualFold(host, "localhost") || isLoopbackIP(host);
}

// A decimal port; values past the port range come back as 65536.
std::optional<int> ParsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = std::min(port * 10 + (c - '0'), 65536);
  }
  return port;
}

// The cookie values named `name` in the request's Cookie headers, first one
// that is well formed (surrounding double quotes removed).
std::optional<std::string> FirstCookie(const Request& r, std::string_view name) {
  for (const std::string& line : r.headers.Values("Cookie")) {
    for (std::string_view part : base::Split(line, ";")) {
      part = base::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (unsigned char c : value) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') valid = false;
      }
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

bool isLoopbackIP(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(v6.s6_addr, v6.s6_addr + 16, kLoopback6)) return true;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(v6.s6_addr, v6.s6_addr + 12, kMappedPrefix) && v6.s6_addr[12] == 127;
}

bool isAllowedWebOrigin(std::string_view origin) {
  size_t colon = origin.find(':');
  if (colon == std::string_view::npos || !base::EqualFold(origin.substr(0, colon), "http")) {
    return false;
  }
  std::string_view rest = origin.substr(colon + 1);
  if (!base::HasPrefix(rest, "//")) return false;  // opaque form or no authority
  rest.remove_prefix(2);

  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  // No path at all; a lone "?" or "#" carries no query or fragment text.
  if (!tail.empty()) {
    if (tail.front() == '/') return false;
    size_t hash = tail.find('#');
    std::string_view query = tail.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? "" : tail.substr(hash + 1);
    if (query.size() > 1 || fragment.size() > 0) return false;
  }
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!base::HasPrefix(after, ":")) return false;
    port = after.substr(1);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return false;
  } else {
    size_t last = authority.rfind(':');
    if (last == std::string_view::npos) return false;
    host = authority.substr(0, last);
    port = authority.substr(last + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  auto number = ParsePort(port);
  if (!number || *number < 1 || *number > 65535) return false;
  return IsLoopbackHostName(host);
}

bool isLoopbackRequest(const Request& r) {
  const std::string host_header = r.headers.Get("Host");
  std::string_view host = StripBrackets(HostWithoutPort(host_header));
  if (!IsLoopbackHostName(host)) return false;
  std::string_view peer = StripBrackets(HostWithoutPort(r.remote_addr));
  return isLoopbackIP(peer);
}

bool validBearerToken(const Request& r, std::string_view token) {
  const std::string header = r.headers.Get("Authorization");
  std::string_view value = base::TrimSpace(header);
  constexpr std::string_view kScheme = "Bearer ";
  if (!base::HasPrefix(value, kScheme)) return false;
  return ConstantTimeEqual(base::TrimSpace(value.substr(kScheme.size())), token);
}

bool validLocalSessionCookie(const Request& r, std::string_view token) {
  auto value = FirstCookie(r, kSessionCookieName);
  return value.has_value() && ConstantTimeEqual(*value, token);
}

}  // namespace strovia::api
