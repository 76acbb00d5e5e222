// Keeps a stored login usable: EnsureFresh rotates the token pair shortly
// before the access token expires and saves the new pair at once; postJSON
// is the small authenticated JSON poster of the refresh and of the remote
// logout.
//
//   cloudSessionClient client;   // the zero value is the normal form
//   Credentials fresh = TRY(client.EnsureFresh(ctx, *store, loaded));
//
// Takes no lock: serializing refreshes within a process is the caller's
// business (resolveCloudCredentials holds the credentials mutex); across
// processes the last save wins. Thread-safe when its parts are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/credentials/account_call.h"
#include "cli/internal/credentials/credentials.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::credentials {

// A login whose expiry is at most this far away (or past) is refreshed.
inline constexpr base::Duration kRefreshLeeway = 30 * base::kSecond;

// `at` plus `seconds` seconds when `seconds` is above 0 (saturating), else the
// zero time: a reply without an expiry makes a login that never expires.
base::Time ExpiryAfter(const base::Time& at, int64_t seconds);

class cloudSessionClient {
 public:
  // Not owned. Absent: each call makes its own client with a 30 s time-out.
  const http::Client* HTTPClient = nullptr;
  // Not owned. Absent: the system clock.
  const base::Clock* Clock = nullptr;

  // The record to use: `login` unchanged when its ExpiresAt is zero or more
  // than 30 s away; otherwise the rotated login, already saved to `store`.
  // Errors (the stored record is then left as it was): "Cloud session
  // expired without a refresh token; run strovia login" (nothing is sent);
  // "refresh Cloud session: ..." around a failed call; "refresh Cloud
  // session: provider returned an incomplete rotated token pair"; "commit
  // rotated Cloud credentials: ...". No error text carries a token.
  base::Result<Credentials> EnsureFresh(const base::Context& ctx, Store& store,
                                        const Credentials& login) const;

  // POSTs `body` (JSON text; nullopt sends an empty body) to
  // TrimEndpoint(endpoint) + path by sessionCallPolicy(): Accept and
  // Content-Type "application/json", and "Authorization: Bearer <token>" when
  // the token is not blank. Any 2xx status succeeds and its body (at most
  // 1 MiB read) is returned. Errors: the endpoint's refusal
  // (ErrInsecureEndpoint); a transport failure as the HTTP client gave it;
  // "<path> returned status <n>" for any other status (the body is not
  // shown).
  base::Result<std::string> post(const base::Context& ctx, std::string_view endpoint,
                                 std::string_view path, std::optional<std::string> body,
                                 std::string_view token) const;

  // post() with a record for a body, and the reply decoded into *reply when
  // `reply` is not null and the body is not empty ("parse <path> response:
  // ..." when it does not decode). An empty body leaves *reply as it was.
  template <typename Request, typename Reply>
  base::Status postJSON(const base::Context& ctx, std::string_view endpoint, std::string_view path,
                        const Request* body, std::string_view token, Reply* reply) const {
    std::optional<std::string> text;
    if (body != nullptr) {
      auto encoded = json::Marshal(*body);
      if (!encoded) return base::Fail(base::Wrapf(encoded.error(), "encode {} request", path));
      text = std::move(*encoded);
    }
    std::string got = TRY(post(ctx, endpoint, path, std::move(text), token));
    if (reply == nullptr || got.empty()) return base::Ok();
    if (auto st = json::Unmarshal(got, *reply); !st)
      return base::Fail(base::Wrapf(st.error(), "parse {} response", path));
    return base::Ok();
  }

 private:
  base::Time now() const;
};

}  // namespace strovia::credentials
