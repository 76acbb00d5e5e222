// The URLs of the cloud's account calls, and the rule that keeps a login's
// secrets off plain-text connections to other hosts.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::credentials {

// Refused before anything is sent: an endpoint that is not https, or plain
// http to a host other than this machine's loopback. Errors of CloudURL unwrap
// to it.
extern const base::Error ErrInsecureEndpoint;

// The endpoint trimmed of white space and of every trailing "/".
std::string TrimEndpoint(std::string_view endpoint);

// TrimEndpoint(endpoint) followed by `path`. The scheme must be "https", or
// "http" with a loopback host ("localhost", 127.0.0.0/8 or [::1]): tokens,
// refresh tokens and device codes never travel in the clear to another
// machine. Errors: "insecure Cloud endpoint <scheme://host[:port]>: https is
// required except for loopback hosts" (no user-info, path or query shown).
base::Result<std::string> CloudURL(std::string_view endpoint, std::string_view path);

// True for "localhost", an IPv4 literal 127.x.y.z and "::1" (the host as it
// stands in a URL, brackets included or not); case is ignored.
bool IsLoopbackHost(std::string_view host);

}  // namespace strovia::credentials
