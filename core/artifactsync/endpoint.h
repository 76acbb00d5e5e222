// Which URLs the artifact client may talk to: the control endpoint (which
// receives the bearer token) and the signed operation URLs (which never do).
//
// URLs are read with the common generic syntax (scheme, authority, path,
// query, fragment). Parse errors never quote the URL: a signed URL's query
// is a credential.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::artifactsync {

struct URL {
  std::string Scheme;    // lower-cased
  bool HasUser = false;  // an "@" in the authority, even with nothing before it
  std::string Host;      // as written, port included ("[::1]:8080")
  std::string Path;      // as written, escapes kept
  std::string RawQuery;
  std::string Fragment;  // empty for a URL ending in "#"
  std::string Opaque;    // "scheme:opaque" forms, which have no authority

  // Host without its port and without IPv6 brackets.
  std::string Hostname() const;
};

// Fails on control characters, a scheme that starts with ":", a bad port, a
// host character outside the URL syntax, or a malformed "%" escape.
base::Result<URL> ParseURL(std::string_view text);

// Whether a control endpoint may be used: any https URL; an http URL only on
// the loopback host ("localhost", 127.0.0.1, ::1, or an IP literal whose
// canonical form is one of those two, such as ::ffff:127.0.0.1). Other
// loopback addresses (127.0.0.2) and every other scheme are refused.
bool ValidControlEndpoint(const URL& u);

// One path segment with every byte outside the unreserved set
// (A-Z a-z 0-9 - . _ ~), "/" included, percent-encoded; http::PathSegmentEscape.
std::string EscapePathSegment(std::string_view segment);

namespace internal {

// Whether a signed operation URL may be used: https; or http only when the
// host name, port removed, trimmed and lower-cased, is exactly "localhost",
// "127.0.0.1" or "::1". IP literals are not interpreted here.
bool ValidDirectOperationURL(const URL& u);

}  // namespace internal

}  // namespace strovia::artifactsync
