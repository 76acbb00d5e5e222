/*
 * Splits URL and host:port text into parts, and decides by several separate rules whether a host
 * counts as the local machine. ParseURL cuts off the fragment, scheme and query in turn, checks
 * the authority and keeps what is left as the path. ValidControlEndpoint and ValidSignedURL then
 * read the scheme and, for http, hand URL::Hostname to their own loopback rule. The control and
 * local API rules turn IP literals into bytes with inet_pton, so no name is ever looked up. No
 * state is kept between calls; bad input comes back as an error, an empty optional or false.
 */
#include "core/base/http/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/base/encoding.h"
#include "core/base/text.h"

namespace strovia::http {

namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ":" followed by digits only (or nothing).
bool ValidOptionalPort(std::string_view colon_port) {
  // No text at all means no port was given. A lone ":" passes too, since the loop then has nothing
  // to check, and the number's range is not looked at: ":99999" is accepted here.
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidHostChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

base::Status ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Searching for the bracket first keeps the colons inside "[::1]:8080" from being taken for
    // the port's colon; what follows the last ']' must be empty or ":" and digits.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos)
      return base::Fail(base::NewError("parse URL: missing ']' in host"));
    if (!ValidOptionalPort(host.substr(close + 1)))
      return base::Fail(base::NewError("parse URL: invalid port after host"));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon)))
      return base::Fail(base::NewError("parse URL: invalid port after host"));
  }
  for (char c : host) {
    if (!ValidHostChar(c))
      return base::Fail(base::NewError("parse URL: invalid character in host name"));
  }
  // '%' is among the characters allowed above, so "%zz" gets through that loop and is refused
  // here.
  if (!base::ValidPercentEscapes(host))
    return base::Fail(base::NewError("parse URL: invalid escape in host name"));
  return base::Ok();
}

// The canonical text of an IP literal ("" when not one): IPv4-mapped IPv6
// addresses print as IPv4, the rest in their shortest form.
std::string CanonicalIP(const std::string& host, bool& loopback) {
  std::array<unsigned char, 16> buf{};
  char out[INET6_ADDRSTRLEN] = {0};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) {
    loopback = buf[0] == 127;
    return inet_ntop(AF_INET, buf.data(), out, sizeof out) ? std::string(out) : "";
  }
  if (inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) {
    if (std::memcmp(buf.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
      loopback = buf[12] == 127;
      return inet_ntop(AF_INET, buf.data() + 12, out, sizeof out) ? std::string(out) : "";
    }
    loopback = std::memcmp(buf.data(), kLoopback6, sizeof kLoopback6) == 0;
    return inet_ntop(AF_INET6, buf.data(), out, sizeof out) ? std::string(out) : "";
  }
  loopback = false;
  return "";
}

// A dotted quad whose first part is 127; each part 1 to 3 digits, at most 255.
bool IsDottedQuadLoopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    int value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars must stop exactly at the end of the part, so "1x" fails. Leading zeros are
    // accepted: "01" reads as 1.
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value > 255)
      return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Short forms end here: "127.1" leaves the loop with parts == 2 and is refused.
  return parts == 4 && first == 127;
}

std::string_view StripBrackets(std::string_view host) {
  // The size test must come first, because front() and back() are undefined on an empty view. The
  // result points into the caller's text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool IsLoopbackName(std::string_view hostname) {
  std::string name = base::AsciiLower(base::TrimSpace(hostname));
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  // The port goes before the brackets: "[::1]:8080" becomes "[::1]", then "::1". In "[::1]" the
  // last colon is followed by "1]", which is no port, so nothing is cut there.
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon)))
    h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

base::Result<URL> ParseURL(std::string_view text) {
  // The unsigned type matters: where char is signed, a byte from 0x80 up would be negative and
  // fail the test against 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return base::Fail(base::NewError("parse URL: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    if (!base::ValidPercentEscapes(u.Fragment))
      return base::Fail(base::NewError("parse URL: invalid escape in fragment"));
    rest = rest.substr(0, hash);
  }
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a ':'. Any other
  // character first means there is none, and rest stays whole.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return base::Fail(base::NewError("parse URL: missing protocol scheme"));
      u.Scheme = base::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no slash the text is opaque, and Host and Path stay empty: "localhost:8080"
  // gives the scheme "localhost" and Opaque "8080".
  if (!base::HasPrefix(rest, "/")) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return base::Fail(
          base::NewError("parse URL: first path segment in URL cannot contain colon"));
  }
  // After a scheme, "///x" has an empty authority and the path "/x". Without a scheme, three
  // slashes are left whole as a path.
  if (base::HasPrefix(rest, "//") && (!u.Scheme.empty() || !base::HasPrefix(rest, "///"))) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    // The last '@' ends the user part, so "a@b@host" yields "host". The user text itself is not
    // stored, just the fact that there was one.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUser = true;
      host = authority.substr(at + 1);
    }
    TRY(ParseHost(host));
    u.Host = std::string(host);
  }
  if (!base::ValidPercentEscapes(rest))
    return base::Fail(base::NewError("parse URL: invalid escape in path"));
  u.Path = std::string(rest);
  return u;
}

bool IsControlLoopbackHost(std::string_view hostname) {
  if (IsLoopbackName(hostname)) return true;
  bool loopback = false;
  std::string canonical = CanonicalIP(std::string(hostname), loopback);
  return loopback && (canonical == "127.0.0.1" || canonical == "::1");
}

bool IsSignedURLLoopbackHost(std::string_view hostname) { return IsLoopbackName(hostname); }

bool IsAccountLoopbackHost(std::string_view host) {
  // "::1" is compared as text after the brackets go, so "[::1]" passes while "0:0:0:0:0:0:0:1"
  // does not.
  const std::string lower = base::AsciiLower(StripBrackets(host));
  return lower == "localhost" || lower == "::1" || IsDottedQuadLoopback(lower);
}

bool IsLoopbackIP(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(host);
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) != 1) return false;
  if (std::memcmp(buf.data(), kLoopback6, sizeof kLoopback6) == 0) return true;
  return std::memcmp(buf.data(), kMappedPrefix, sizeof kMappedPrefix) == 0 && buf[12] == 127;
}

bool IsLocalAPILoopbackHost(std::string_view host) {
  return base::EqualFold(host, "localhost") || IsLoopbackIP(host);
}

bool ValidControlEndpoint(const URL& u) {
  std::string scheme = base::AsciiLower(u.Scheme);
  // https is accepted before the host is looked at; the loopback rule matters for http alone.
  if (scheme == "https") return true;
  return scheme == "http" && IsControlLoopbackHost(u.Hostname());
}

bool ValidSignedURL(const URL& u) {
  std::string scheme = base::AsciiLower(u.Scheme);
  if (scheme == "https") return true;
  return scheme == "http" && IsSignedURLLoopbackHost(u.Hostname());
}

std::string_view HostWithoutPort(std::string_view hostport) {
  std::string_view host = hostport;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) host = hostport.substr(0, close + 1);
  } else if (size_t colon = hostport.rfind(':');
             colon != std::string_view::npos && hostport.find(':') == colon) {
    // One colon separates a port; a bare IPv6 literal has several and no port.
    host = hostport.substr(0, colon);
  }
  return StripBrackets(host);
}

std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = hostport.substr(close + 1);
    if (!base::HasPrefix(after, ":")) return std::nullopt;
    // Both views point into hostport, which must outlive them. For "[::1]:0", close is 4, so the
    // host is the 3 characters "::1" and the port is "0".
    return HostPort{hostport.substr(1, close - 1), after.substr(1)};
  }
  size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, last);
  // Without brackets a second colon is ambiguous: "::1:80" would leave "::1" as the host, so it is
  // refused.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{host, hostport.substr(last + 1)};
}

std::optional<int> ParsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    port = std::min(port * 10 + (c - '0'), 65536);  // saturates: any longer number is out of range
  }
  // Leading zeros do not count as length: "065535" still gives 65535, while "65536" and anything
  // that saturated fail here.
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool IsIPv6Literal(std::string_view text) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET6, std::string(text).c_str(), buf.data()) == 1;
}

}  // namespace strovia::http
