/*
 * Splits a URL into its raw parts and decides from scheme and host whether a request may go to it.
 * ParseURL cuts off the fragment, scheme and query in that order, then separates authority from
 * path, and decodes nothing. Both endpoint checks work on the parsed result and let http through
 * only for loopback hosts. The control check also interprets IP literals, while the operation
 * check compares names alone. No state is kept between calls.
 */
#include "core/artifactsync/endpoint.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/base/http/escape.h"
#include "core/base/text.h"

namespace strovia::artifactsync {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ":" followed by digits only (or nothing).
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool ValidHostChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// Expects the authority with its user part already cut off. In a bracketed host a port can only
// follow the last ']', so the colons inside "[::1]" are not mistaken for one.
base::Status ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::NewError("parse URL: missing ']' in host"));
    if (!ValidOptionalPort(host.substr(close + 1)))
      return base::Fail(base::NewError("parse URL: invalid port after host"));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon)))
      return base::Fail(base::NewError("parse URL: invalid port after host"));
  }
  for (char c : host) {
    if (!ValidHostChar(c)) return base::Fail(base::NewError("parse URL: invalid character in host name"));
  }
  if (!ValidEscapes(host)) return base::Fail(base::NewError("parse URL: invalid escape in host name"));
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
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf.data(), kMapped, sizeof kMapped) == 0) {
      loopback = buf[12] == 127;
      return inet_ntop(AF_INET, buf.data() + 12, out, sizeof out) ? std::string(out) : "";
    }
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::memcmp(buf.data(), kLoop, sizeof kLoop) == 0;
    return inet_ntop(AF_INET6, buf.data(), out, sizeof out) ? std::string(out) : "";
  }
  loopback = false;
  return "";
}

// Whole names are compared, so "localhost.example.com" does not match.
bool IsLoopbackName(const URL& u) {
  std::string name = base::AsciiLower(base::TrimSpace(u.Hostname()));
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  // Cut only what really is a port. In "[::1]" the last colon starts ":1]", which is none, so the
  // address stays whole; "[::1]:8080" loses ":8080" here and its brackets below.
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon)))
    h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

base::Result<URL> ParseURL(std::string_view text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail(base::NewError("parse URL: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first, so that a '?', ':' or '/' after the '#' is not taken for a query,
  // scheme or path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    if (!ValidEscapes(u.Fragment)) return base::Fail(base::NewError("parse URL: invalid escape in fragment"));
    rest = rest.substr(0, hash);
  }
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', up to the first ':';
  // another character before that means there is none. "localhost:8080" therefore gets the scheme
  // "localhost" and the opaque part "8080".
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
  if (!base::HasPrefix(rest, "/")) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return base::Fail(base::NewError("parse URL: first path segment in URL cannot contain colon"));
  }
  // With no scheme "///x" is a plain path; after a scheme it is an empty authority followed by the
  // path "/x".
  if (base::HasPrefix(rest, "//") && (!u.Scheme.empty() || !base::HasPrefix(rest, "///"))) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    // The last '@' ends the user part: "a@b@c" has the host "c". The user text itself is not kept,
    // just the fact that there was one.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUser = true;
      host = authority.substr(at + 1);
    }
    TRY(ParseHost(host));
    u.Host = std::string(host);
  }
  if (!ValidEscapes(rest)) return base::Fail(base::NewError("parse URL: invalid escape in path"));
  u.Path = std::string(rest);
  return u;
}

bool ValidControlEndpoint(const URL& u) {
  std::string scheme = base::AsciiLower(u.Scheme);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  if (IsLoopbackName(u)) return true;
  // Reached for hosts not spelled like one of the three names, such as "0:0:0:0:0:0:0:1", whose
  // canonical text is "::1".
  bool loopback = false;
  std::string canonical = CanonicalIP(u.Hostname(), loopback);
  return loopback && (canonical == "127.0.0.1" || canonical == "::1");
}

std::string EscapePathSegment(std::string_view segment) { return http::PathSegmentEscape(segment); }

namespace internal {

bool ValidDirectOperationURL(const URL& u) {
  std::string scheme = base::AsciiLower(u.Scheme);
  if (scheme == "https") return true;
  return scheme == "http" && IsLoopbackName(u);
}

}  // namespace internal

}  // namespace strovia::artifactsync
