/*
 * Takes a device login from its first call to a finished login record. Requests go through one
 * template that encodes the JSON, posts it and decodes the reply. The device code from the start
 * call is what the waiting loop polls with, until the cloud approves, reports an end or the time
 * runs out. The login is returned without being saved; storing it is left to the caller.
 */
#include "cli/internal/credentials/device_login.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "cli/internal/credentials/account_call.h"
#include "cli/internal/credentials/session_client.h"
#include "core/base/json/record.h"
#include "core/base/text.h"

namespace strovia::credentials {

namespace {

template <typename Reply>
base::Status decodeReply(std::string_view path, const std::string& body, Reply& reply) {
  // The added text names the path and leaves out the body, which may hold tokens or a device code.
  if (auto st = json::Unmarshal(body, reply); !st)
    return base::Fail(base::Wrapf(st.error(), "parse {} response", path));
  return base::Ok();
}

// Reply appears in no parameter and cannot be deduced, so callers name both types.
template <typename Request, typename Reply>
base::Result<Reply> call(const base::Context& ctx, const http::Client& client,
                         std::string_view endpoint, std::string_view path, const Request& request) {
  auto encoded = json::Marshal(request);
  if (!encoded) return base::Fail(base::Wrapf(encoded.error(), "encode {} request", path));
  std::string body = TRY(loginPost(ctx, client, endpoint, path, std::move(*encoded)));
  Reply reply;
  TRY(decodeReply(path, body, reply));
  return reply;
}

// Saturating, in both directions: a negative span gives a deadline already past.
base::Time deadlineAfter(const base::Time& at, int64_t seconds) {
  // The largest whole number of seconds that still fits after the multiplication. Clamping has to
  // come first, because signed overflow is undefined in C++.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / base::kSecond;
  return at.Add(std::clamp(seconds, -kLimit, kLimit) * base::kSecond);
}

}  // namespace

base::Result<std::string> loginPost(const base::Context& ctx, const http::Client& client,
                                    std::string_view endpoint, std::string_view path,
                                    std::string body) {
  // What counts as a failed call is decided by Send and the policy; its error is passed on, and on
  // success the body alone is kept.
  http::Response resp = TRY(cloudcall::Send(
      ctx, loginCallPolicy(), {.Endpoint = endpoint, .HTTP = &client},
      {.Method = "POST", .Path = std::string(path), .Body = cloudcall::Text(std::move(body))}));
  return std::move(resp.body);
}

base::Result<deviceLoginStartResponse> deviceLoginStart(const base::Context& ctx,
                                                        const http::Client& client,
                                                        std::string_view endpoint,
                                                        const deviceLoginStartRequest& request) {
  return call<deviceLoginStartRequest, deviceLoginStartResponse>(ctx, client, endpoint,
                                                                 kDeviceStartPath, request);
}

base::Result<deviceLoginPollResponse> deviceLoginPoll(const base::Context& ctx,
                                                      const http::Client& client,
                                                      std::string_view endpoint,
                                                      std::string_view device_code) {
  return call<deviceLoginPollRequest, deviceLoginPollResponse>(
      ctx, client, endpoint, kDevicePollPath, deviceLoginPollRequest{std::string(device_code)});
}

base::Duration loginPollInterval(int64_t interval_seconds,
                                 std::optional<std::string_view> env_value) {
  // The override counts milliseconds and wins over the cloud's interval. "250" gives 250 ms, while
  // "0", "-5", "1.5" and "250ms" are ignored and the cloud's value is used. The upper bound keeps
  // the product from overflowing.
  if (env_value) {
    const std::string_view text = base::TrimSpace(*env_value);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && ms >= 1 &&
        ms <= std::numeric_limits<int64_t>::max() / base::kMillisecond)
      return ms * base::kMillisecond;
  }
  if (interval_seconds > 0) {
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / base::kSecond;
    return std::min(interval_seconds, kLimit) * base::kSecond;
  }
  // An interval that is absent, zero or negative becomes two seconds, so the loop never polls
  // without a pause.
  return 2 * base::kSecond;
}

DeviceLoginHooks SystemDeviceLoginHooks() {
  DeviceLoginHooks hooks;
  // The value is copied because a later change to the environment may invalidate the pointer from
  // getenv.
  if (const char* env = std::getenv(std::string(kLoginPollIntervalEnv).c_str()))
    hooks.PollIntervalEnv = std::string(env);
  return hooks;
}

base::Result<Credentials> waitForDeviceApproval(const base::Context& ctx,
                                                const http::Client& client,
                                                std::string_view endpoint,
                                                const deviceLoginStartResponse& start,
                                                const DeviceLoginHooks& hooks) {
  const base::Clock& clock = hooks.Clock != nullptr ? *hooks.Clock : base::SystemClock();
  auto sleep = [&](base::Duration d) { return hooks.Sleep ? hooks.Sleep(ctx, d) : ctx.Sleep(d); };
  base::Duration interval = loginPollInterval(
      start.intervalSeconds, hooks.PollIntervalEnv
                                 ? std::optional<std::string_view>(*hooks.PollIntervalEnv)
                                 : std::nullopt);
  // The deadline is fixed once, before the first sleep, and later replies do not extend it.
  const base::Time deadline = deadlineAfter(clock.Now(), start.expiresInSeconds);

  while (true) {
    // The comparison is strict, so a round still starts at exactly the deadline. The check comes
    // before the sleep, so the last poll can go out up to one interval later.
    if (clock.Now().After(deadline)) return base::Fail(base::NewError("approval timed out"));
    // Sleeping at the top makes "pending" and "slow_down" both wait before the next poll; a failed
    // sleep ends the login with its error.
    TRY(sleep(interval));
    deviceLoginPollResponse poll = TRY(deviceLoginPoll(ctx, client, endpoint, start.deviceCode));
    if (poll.status == "pending") continue;
    if (poll.status == "slow_down") {
      // The extra second stays for the rest of the wait: 5 seconds become 6, and 7 after another
      // "slow_down".
      interval += base::kSecond;
      continue;
    }
    if (poll.status == "expired")
      return base::Fail(base::NewError("device code expired before approval"));
    // An unknown word ends the wait instead of being polled again; so does a reply without a
    // status, which reads as empty.
    if (poll.status != "approved")
      return base::Fail(base::Errorf("unexpected status {}", base::Quote(poll.status)));
    // The stores treat a blank token as no login, so a record saved with one would load as "not
    // logged in".
    if (base::TrimSpace(poll.token).empty())
      return base::Fail(base::NewError("approval returned no token"));

    // StoredAt and ExpiresAt come from one reading of the clock, taken after the approval, so the
    // token's lifetime is not counted from the start of the wait.
    const base::Time now = clock.Now().UTC();
    Credentials login;
    login.Endpoint = TrimEndpoint(endpoint);
    login.Token = poll.token;
    login.RefreshToken = poll.refreshToken;
    login.StoredAt = now;
    login.ExpiresAt = ExpiryAfter(now, poll.expiresInSeconds);
    if (poll.principal) login.Principal = *poll.principal;
    return login;
  }
}

}  // namespace strovia::credentials
