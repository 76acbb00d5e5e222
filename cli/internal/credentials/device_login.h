// The device-code login: the start and poll calls of the cloud's auth API and
// the wait for the user's approval in a browser.
//
//   deviceLoginStartResponse start = TRY(deviceLoginStart(ctx, client, endpoint, request));
//   // show start.verificationUri and start.userCode to the user
//   Credentials login = TRY(waitForDeviceApproval(ctx, client, endpoint, start, hooks));
//
// The device code is a secret until the login is approved: it is sent only
// in request bodies and never appears in an error or an output line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/credentials/auth_wire.h"
#include "cli/internal/credentials/credentials.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/time.h"

namespace strovia::credentials {

// Overrides the poll interval, in milliseconds, when it is a whole number of
// at least 1.
inline constexpr std::string_view kLoginPollIntervalEnv = "STROVIA_LOGIN_POLL_INTERVAL_MS";

// POSTs the record to TrimEndpoint(endpoint) + path by loginCallPolicy():
// "Content-Type: application/json" and no Authorization; returns the reply
// (at most 1 MiB read). Only status 200 succeeds. Errors: the endpoint's
// refusal (ErrInsecureEndpoint); a transport failure as the HTTP client gave
// it; "<path> returned status <n>".
base::Result<std::string> loginPost(const base::Context& ctx, const http::Client& client,
                                    std::string_view endpoint, std::string_view path,
                                    std::string body);

base::Result<deviceLoginStartResponse> deviceLoginStart(const base::Context& ctx,
                                                        const http::Client& client,
                                                        std::string_view endpoint,
                                                        const deviceLoginStartRequest& request);

base::Result<deviceLoginPollResponse> deviceLoginPoll(const base::Context& ctx,
                                                      const http::Client& client,
                                                      std::string_view endpoint,
                                                      std::string_view device_code);

// `interval_seconds` seconds when above 0, else 2 s; replaced by the
// variable's value in milliseconds when that, trimmed, is a whole number of
// at least 1 (any other value, or nullopt, is ignored).
base::Duration loginPollInterval(int64_t interval_seconds,
                                 std::optional<std::string_view> env_value);

// What the wait depends on, replaceable in tests.
struct DeviceLoginHooks {
  // Absent: the system clock.
  const base::Clock* Clock = nullptr;
  // Waits one interval. Absent: ctx.Sleep, which ends early (and fails) when
  // the context is done.
  std::function<base::Status(const base::Context&, base::Duration)> Sleep;
  // The value of $STROVIA_LOGIN_POLL_INTERVAL_MS; nullopt when unset.
  std::optional<std::string> PollIntervalEnv;
};

// The hooks of a real login: system clock, real sleep, the variable read now.
DeviceLoginHooks SystemDeviceLoginHooks();

// Polls until the login is approved and returns the login to store: the
// endpoint trimmed (TrimEndpoint), the tokens as received, StoredAt now in
// UTC, ExpiresAt from expiresInSeconds (zero when none), the principal when
// one was sent. The deadline is now plus the start's expiresInSeconds; each
// round checks it, then sleeps one interval, then polls ("slow_down" adds 1 s
// to the interval for good). Errors: "approval timed out"; "device code
// expired before approval"; "approval returned no token"; "unexpected status
// <quoted>"; a failed poll call as deviceLoginPoll gave it (no retry).
base::Result<Credentials> waitForDeviceApproval(const base::Context& ctx,
                                                const http::Client& client,
                                                std::string_view endpoint,
                                                const deviceLoginStartResponse& start,
                                                const DeviceLoginHooks& hooks);

}  // namespace strovia::credentials
