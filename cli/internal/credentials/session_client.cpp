/*
 * Decides whether a stored login can still be used and, if it is close to expiry, trades its
 * refresh token for a new pair. EnsureFresh reads the clock once, posts through postJSON and post
 * to the refresh path, checks the reply, and saves the new login before handing it back. It holds
 * no state between calls, and a failure at any step ends the refresh with an error.
 */
#include "cli/internal/credentials/session_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "cli/internal/credentials/account_call.h"
#include "cli/internal/credentials/auth_wire.h"
#include "core/base/text.h"

namespace strovia::credentials {

base::Time ExpiryAfter(const base::Time& at, int64_t seconds) {
  if (seconds <= 0) return base::Time();
  // The cap keeps the product within int64_t: a huge count is cut to the largest whole number of
  // seconds before it is multiplied.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / base::kSecond;
  return at.Add(std::min(seconds, kMaxSeconds) * base::kSecond);
}

base::Time cloudSessionClient::now() const {
  return (Clock != nullptr ? Clock->Now() : base::Now()).UTC();
}

base::Result<std::string> cloudSessionClient::post(const base::Context& ctx,
                                                   std::string_view endpoint, std::string_view path,
                                                   std::optional<std::string> body,
                                                   std::string_view token) const {
  cloudcall::Call call{.Method = "POST", .Path = std::string(path)};
  if (body) call.Body = cloudcall::Text(std::move(*body));
  http::Response resp = TRY(cloudcall::Send(
      ctx, sessionCallPolicy(), {.Endpoint = endpoint, .Token = token, .HTTP = HTTPClient}, call));
  return std::move(resp.body);
}

base::Result<Credentials> cloudSessionClient::EnsureFresh(const base::Context& ctx, Store& store,
                                                          const Credentials& login) const {
  const base::Time at = now();
  // Equality refreshes: at 10:00:00 an expiry of 10:00:30 is not after 10:00:30, while 10:00:31
  // is.
  if (login.ExpiresAt.IsZero() || at.Add(kRefreshLeeway).Before(login.ExpiresAt)) return login;

  if (base::TrimSpace(login.RefreshToken).empty()) {
    return base::Fail(
        base::NewError("Cloud session expired without a refresh token; run strovia login"));
  }
  const refreshRequest request{login.RefreshToken};
  // An empty 2xx body leaves this untouched, so the approval check below rejects it.
  deviceLoginPollResponse reply;
  // The refresh token in the body is the only credential sent.
  if (auto st = postJSON(ctx, login.Endpoint, kRefreshPath, &request, "", &reply); !st)
    return base::Fail(base::Wrap(st.error(), "refresh Cloud session"));
  if (reply.status != "approved" || base::TrimSpace(reply.token).empty() ||
      base::TrimSpace(reply.refreshToken).empty()) {
    return base::Fail(base::NewError(
        "refresh Cloud session: provider returned an incomplete rotated token pair"));
  }

  Credentials next = login;
  next.Token = reply.token;
  next.RefreshToken = reply.refreshToken;
  next.StoredAt = at;
  // Counted from the time read before the request, so a slow reply cannot push the expiry later.
  next.ExpiresAt = ExpiryAfter(at, reply.expiresInSeconds);
  if (reply.principal) next.Principal = *reply.principal;
  if (auto st = store.Save(next); !st)
    return base::Fail(base::Wrap(st.error(), "commit rotated Cloud credentials"));
  return next;
}

}  // namespace strovia::credentials
