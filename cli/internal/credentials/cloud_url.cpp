/*
 * Builds the URLs of cloud calls and refuses plain http to other machines. The decision rests on
 * the endpoint's text alone: the host is cut out of it and compared, and no name is looked up.
 */
#include "cli/internal/credentials/cloud_url.h"

#include <fmt/format.h>

#include <charconv>

#include "core/base/text.h"

namespace strovia::credentials {

const base::Error ErrInsecureEndpoint = base::NewSentinel("insecure Cloud endpoint");

namespace {

// Wants exactly four dotted parts, the first 127. "127.1" fails with two parts, and
// "127.0.0.1.example.com" fails at "example", so a name that merely begins like a loopback address
// is not taken for one.
bool IsIPv4Loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    int value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value > 255)
      return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::string TrimEndpoint(std::string_view endpoint) {
  // White space goes first, since a slash before a trailing blank would otherwise not be at the
  // end.
  std::string_view s = base::TrimSpace(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string lower = base::AsciiLower(host);
  return lower == "localhost" || lower == "::1" || IsIPv4Loopback(lower);
}

base::Result<std::string> CloudURL(std::string_view endpoint, std::string_view path) {
  std::string url = TrimEndpoint(endpoint);
  const size_t sep = url.find("://");
  // Other schemes and malformed URLs are the HTTP client's to refuse.
  if (sep != std::string::npos && base::AsciiLower(std::string_view(url).substr(0, sep)) == "http") {
    std::string_view authority = std::string_view(url).substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // An IPv6 literal has colons of its own, so it ends at "]" and not at the first colon:
    // "[::1]:8080" gives "[::1]".
    if (!host.empty() && host.front() == '[') {
      host = host.substr(0, host.find(']') == std::string_view::npos ? host.size()
                                                                      : host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (!IsLoopbackHost(host)) {
      return base::Fail(base::WrapMessage(
          fmt::format("insecure Cloud endpoint http://{}: https is required except for loopback "
                      "hosts",
                      authority),
          ErrInsecureEndpoint));
    }
  }
  url += path;
  return url;
}

}  // namespace strovia::credentials
