#include "cli/internal/apiserve/guard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/base/http/url.h"
#include "core/base/text.h"

namespace strovia::apiserve {
namespace {

// Equal length and equal bytes; every byte pair is compared before the one
// decision, so the time does not tell how much of a guess was right.
bool ConstantTimeEqual(std::string_view got, std::string_view want) {
  if (got.empty() || want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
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

bool isLoopbackIP(std::string_view host) { return http::IsLoopbackIP(host); }

bool isAllowedWebOrigin(std::string_view origin) {
  auto u = http::ParseURL(origin);
  // Only a scheme and an authority; a lone "?" or "#" carries no query or
  // fragment text.
  if (!u || u->Scheme != "http" || u->HasUser || !u->Opaque.empty() || !u->Path.empty() ||
      !u->RawQuery.empty() || !u->Fragment.empty())
    return false;
  auto hp = http::SplitHostPort(u->Host);
  if (!hp || !http::ParsePort(hp->port)) return false;
  // Brackets hold an IPv6 literal, never a name or an IPv4 address.
  if (base::HasPrefix(u->Host, "[") && !http::IsIPv6Literal(hp->host)) return false;
  return http::IsLocalAPILoopbackHost(hp->host);
}

bool isLoopbackRequest(const Request& r) {
  const std::string host_header = r.headers.Get("Host");
  if (!http::IsLocalAPILoopbackHost(http::HostWithoutPort(host_header))) return false;
  return http::IsLoopbackIP(http::HostWithoutPort(r.remote_addr));
}

bool hasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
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

}  // namespace strovia::apiserve
