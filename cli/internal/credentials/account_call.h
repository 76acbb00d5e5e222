// How the account calls (device login, token refresh, remote logout) reach
// the cloud: through the one cloud call layer, with the account calls' own
// endpoint rule. Tokens, refresh tokens and device codes never travel in the
// clear to another machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::credentials {

// Refused before anything is sent: an endpoint that is not https, or plain
// http to a host other than this machine's loopback ("localhost",
// 127.0.0.0/8 or [::1]). The refusal reads "insecure Cloud endpoint
// <http://host[:port]>: https is required except for loopback hosts" (no
// user-info, path or query shown) and unwraps to this and to
// cloudcall::ErrInsecureEndpoint.
extern const base::Error ErrInsecureEndpoint;

// The cloud refused a login call because this machine was revoked (its error
// body's code "machine_revoked"); the call's error unwraps to it.
extern const base::Error ErrMachineRevoked;

// Time-out of the client each call makes when none is given.
inline constexpr base::Duration kCloudCallTimeout = 30 * base::kSecond;
// Bytes of a reply body read at most; the rest is ignored.
inline constexpr int64_t kMaxCloudReplyBytes = 1 << 20;

// The endpoint trimmed of white space and of every trailing "/".
std::string TrimEndpoint(std::string_view endpoint);

// The device login's calls: Content-Type "application/json", no bearer
// token, only 200 succeeds ("<path> returned status <n>" otherwise,
// unwrapping to ErrMachineRevoked when the cloud says why).
const cloudcall::Policy& loginCallPolicy();

// The stored session's calls (refresh, logout): Accept and Content-Type
// "application/json", the bearer token as given unless it is blank, any 2xx
// succeeds.
const cloudcall::Policy& sessionCallPolicy();

// The machines calls (list, rename, revoke): the bearer token as given,
// Content-Type "application/json" only with a body, any 2xx succeeds.
// Another status fails with "<path> returned status <n>: <message>" when
// the reply is a JSON object with a non-empty `message`, else "<path>
// returned status <n>".
const cloudcall::Policy& machineCallPolicy();

}  // namespace strovia::credentials
