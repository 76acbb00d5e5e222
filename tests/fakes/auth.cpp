// The account endpoints: device-code login (start, poll), refresh with
// rotating refresh tokens, remote logout, and the bearer check every other
// authenticated endpoint goes through.
//
// A refresh token works once: the refresh answers a new pair and the old
// refresh token is refused from then on. Access tokens stay valid until they
// expire, the login is logged out, or its machine is revoked.
#include <cstdint>
#include <string>
#include <tuple>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

struct StartRequest {
  std::string ClientName{}, MachineID{}, MachineLabel{};
};
// The pointer is never read: its type alone selects the overload, so each wire struct carries its
// own list of JSON names and members.
constexpr auto JsonFields(const StartRequest*) {
  return std::tuple{json::Field{"clientName", &StartRequest::ClientName},
                    json::Field{"machineId", &StartRequest::MachineID},
                    json::Field{"machineLabel", &StartRequest::MachineLabel}};
}

struct StartReply {
  std::string DeviceCode{}, UserCode{}, VerificationURI{}, VerificationURIComplete{};
  int64_t ExpiresInSeconds = 0, IntervalSeconds = 0;
};
constexpr auto JsonFields(const StartReply*) {
  using R = StartReply;
  return std::tuple{json::Field{"deviceCode", &R::DeviceCode},
                    json::Field{"userCode", &R::UserCode},
                    json::Field{"verificationUri", &R::VerificationURI},
                    json::Field{"verificationUriComplete", &R::VerificationURIComplete},
                    json::Field{"expiresInSeconds", &R::ExpiresInSeconds},
                    json::Field{"intervalSeconds", &R::IntervalSeconds}};
}

struct PollRequest {
  std::string DeviceCode{};
};
constexpr auto JsonFields(const PollRequest*) {
  return std::tuple{json::Field{"deviceCode", &PollRequest::DeviceCode}};
}

struct RefreshRequest {
  std::string RefreshToken{};
};
constexpr auto JsonFields(const RefreshRequest*) {
  return std::tuple{json::Field{"refreshToken", &RefreshRequest::RefreshToken}};
}

struct Principal {
  std::string UserID{}, DisplayName{}, Email{}, OrganizationID{}, Plan{}, SessionID{}, MachineID{};
};
constexpr auto JsonFields(const Principal*) {
  using R = Principal;
  return std::tuple{
      json::Field{"userId", &R::UserID},      json::Field{"displayName", &R::DisplayName},
      json::Field{"email", &R::Email},        json::Field{"organizationId", &R::OrganizationID},
      json::Field{"plan", &R::Plan},          json::Field{"sessionId", &R::SessionID},
      json::Field{"machineId", &R::MachineID}};
}

// The reply of a poll and of a refresh.
struct TokenReply {
  std::string Status{}, Token{}, RefreshToken{};
  int64_t ExpiresInSeconds = 0;
  // The type is written with its namespace because the member has the same name, which would
  // otherwise change meaning inside the struct.
  std::optional<internal::Principal> Principal{};
};
constexpr auto JsonFields(const TokenReply*) {
  using R = TokenReply;
  // Status is the one field without kOmitEmpty, so a pending or expired poll still names its
  // status while the unset token fields can drop out.
  return std::tuple{json::Field{"status", &R::Status},
                    json::Field{"token", &R::Token, json::kOmitEmpty},
                    json::Field{"refreshToken", &R::RefreshToken, json::kOmitEmpty},
                    json::Field{"expiresInSeconds", &R::ExpiresInSeconds, json::kOmitEmpty},
                    json::Field{"principal", &R::Principal, json::kOmitEmpty}};
}

void ReplyStatus(Call& call, std::string status) {
  ReplyJSON(call.reply, 200, TokenReply{.Status = std::move(status)});
}

// "ABCD-EFGH" from the random source: what a user types, so no digits.
std::string NewUserCode() {
  std::string hex = NewSecret("");
  std::string code;
  for (size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // The remainder folds a character into A to Z: '0' is 48, and 48 % 26 is 22, which gives 'W';
    // 'a' is 97, remainder 19, which gives 'T'. Different characters can share a letter, as '0'
    // and 'd' do.
    code += static_cast<char>('A' + (hex[i] % 26));
  }
  return code;
}

// A new access token and a new current refresh token for the login: the
// reply of an approved poll or of a refresh.
TokenReply IssuePair(Call& call, LoginSession& login) {
  State& s = call.state;
  base::Duration lifetime = call.options.access_token_lifetime;
  std::string token = NewSecret("sat_");
  // A zero time stands for a token without expiry, which Authenticate recognises with IsZero.
  // Earlier access tokens of the login are left in place.
  s.access_tokens[token] = AccessToken{
      .Session = login.ID, .ExpiresAt = lifetime > 0 ? call.now.Add(lifetime) : base::Time()};
  // The login remembers only its current refresh token, so that Logout can erase it from the
  // lookup map; login must therefore be the stored entry and not a copy.
  login.RefreshToken = NewSecret("srt_");
  s.refresh_tokens[login.RefreshToken] = login.ID;

  const Account& a = s.accounts[login.Account];
  return TokenReply{.Status = "approved",
                    .Token = token,
                    .RefreshToken = login.RefreshToken,
                    .ExpiresInSeconds = lifetime / base::kSecond,
                    .Principal = internal::Principal{.UserID = a.UserID,
                                                     .DisplayName = a.DisplayName,
                                                     .Email = a.Email,
                                                     .OrganizationID = a.OrganizationID,
                                                     .Plan = a.Plan,
                                                     .SessionID = login.ID,
                                                     .MachineID = login.MachineID}};
}

void DeviceStart(Call& call) {
  StartRequest req;
  if (!DecodeBody(call, req)) return;
  // Trimming turns a machine id of nothing but spaces into an empty one, which DevicePoll takes as
  // a login without a machine.
  DeviceCode d{.Code = NewSecret("sdc_"),
               .UserCode = NewUserCode(),
               .ClientName = req.ClientName,
               .MachineID = std::string(base::TrimSpace(req.MachineID)),
               .MachineLabel = req.MachineLabel,
               .ExpiresAt = call.now.Add(call.options.device_code_lifetime)};
  // Filled in before d is moved into the map, since it copies both codes out of it.
  StartReply reply{.DeviceCode = d.Code,
                   .UserCode = d.UserCode,
                   .VerificationURI = call.base_url + "/device",
                   .VerificationURIComplete = call.base_url + "/device?code=" + d.UserCode,
                   .ExpiresInSeconds = call.options.device_code_lifetime / base::kSecond,
                   .IntervalSeconds = call.options.device_poll_interval_seconds};
  call.state.device_codes[d.Code] = std::move(d);
  ReplyJSON(call.reply, 200, reply);
}

void DevicePoll(Call& call) {
  PollRequest req;
  if (!DecodeBody(call, req)) return;
  auto it = call.state.device_codes.find(req.DeviceCode);
  // A code that has paid out stays in the map with Consumed set, and a later poll is refused just
  // as for an unknown one.
  if (it == call.state.device_codes.end() || it->second.Consumed)
    return ReplyError(call.reply, 400, "invalid_device_code", "unknown device code");
  DeviceCode& d = it->second;
  // The end is exclusive: with a ten-minute lifetime, a code started at 12:00:00 is expired at
  // 12:10:00 exactly. This comes before the approval checks, so approving a code does not prolong
  // it.
  if (!call.now.Before(d.ExpiresAt)) return ReplyStatus(call, "expired");
  if (d.ApprovedAccount.empty() && call.options.auto_approve)
    d.ApprovedAccount = std::string(kDefaultAccount);
  if (d.ApprovedAccount.empty()) return ReplyStatus(call, "pending");

  // The revocation check precedes both RegisterMachine and Consumed, so a refused poll neither
  // registers the machine nor uses up the code.
  if (!d.MachineID.empty()) {
    if (MachineRecord* m = FindMachine(call.state, d.ApprovedAccount, d.MachineID);
        m && m->revoked())
      return ReplyError(call.reply, 403, "machine_revoked", "this machine was revoked");
    RegisterMachine(call.state, d.ApprovedAccount, d.MachineID, d.MachineLabel, call.now);
  }
  d.Consumed = true;
  std::string id = NextID(call.state, "sess_");
  // The chained assignment yields the stored entry, so login refers into the map and IssuePair's
  // write to RefreshToken is kept there.
  LoginSession& login = call.state.sessions[id] =
      LoginSession{.ID = id, .Account = d.ApprovedAccount, .MachineID = d.MachineID};
  ReplyJSON(call.reply, 200, IssuePair(call, login));
}

void Refresh(Call& call) {
  RefreshRequest req;
  if (!DecodeBody(call, req)) return;
  State& s = call.state;
  // Spent tokens are looked up first: they are no longer in refresh_tokens, so the next check
  // would report them as unknown instead of reused.
  if (s.rotated_refresh_tokens.contains(req.RefreshToken))
    return ReplyError(call.reply, 401, "refresh_token_reused",
                      "this refresh token was already used");
  auto it = s.refresh_tokens.find(req.RefreshToken);
  if (it == s.refresh_tokens.end())
    return ReplyError(call.reply, 401, "invalid_refresh_token", "unknown refresh token");
  LoginSession& login = s.sessions[it->second];
  if (login.Revoked)
    return ReplyError(call.reply, 401, "session_revoked", "this login was logged out");
  if (const MachineRecord* m = FindMachine(s, login.Account, login.MachineID); m && m->revoked())
    return ReplyError(call.reply, 401, "machine_revoked", "this machine was revoked");

  // The old token is retired only after the refusals above, so a refused refresh does not spend
  // it. Erasing invalidates the iterator, but login refers into sessions and stays usable.
  s.refresh_tokens.erase(it);
  s.rotated_refresh_tokens.insert(req.RefreshToken);
  ReplyJSON(call.reply, 200, IssuePair(call, login));
}

void Logout(Call& call) {
  LoginSession& login = call.state.sessions[call.caller.session];
  // One flag cuts off all access tokens of the login, since Authenticate checks it on each
  // request; the tokens themselves stay in the map.
  login.Revoked = true;
  call.state.refresh_tokens.erase(login.RefreshToken);
  ReplyNoContent(call.reply);
}

}  // namespace

bool Authenticate(Call& call) {
  State& s = call.state;
  const std::string authorization = call.req.Header("Authorization");
  std::string_view header = base::TrimSpace(authorization);
  // The scheme is matched in this exact case with its space, 7 characters in all. Anything else
  // gives an empty token, which is refused below.
  std::string_view token = header.starts_with("Bearer ") ? base::TrimSpace(header.substr(7)) : "";
  auto it = s.access_tokens.find(std::string(token));
  if (token.empty() || it == s.access_tokens.end()) {
    ReplyError(call.reply, 401, "auth_required", "a valid bearer token is required", true);
    return false;
  }
  const AccessToken& t = it->second;
  const LoginSession& login = s.sessions[t.Session];
  // A token with a zero expiry does not run out; any other is refused from the very moment of
  // ExpiresAt.
  if ((!t.ExpiresAt.IsZero() && !call.now.Before(t.ExpiresAt)) || login.Revoked) {
    ReplyError(call.reply, 401, "auth_required", "the bearer token expired or was logged out",
               true);
    return false;
  }
  // Looked up on every request, so a revocation also stops tokens issued before it. Its own error
  // code lets a client tell it from an expired token.
  if (const MachineRecord* m = FindMachine(s, login.Account, login.MachineID); m && m->revoked()) {
    ReplyError(call.reply, 401, "machine_revoked", "this machine was revoked");
    return false;
  }
  call.caller = Caller{.account = login.Account, .session = login.ID, .machine = login.MachineID};
  return true;
}

// Only logout asks for a bearer, and its handler relies on the caller that Authenticate fills in.
// Poll and refresh are keyed by the code or token in the body instead.
void AddAuthRoutes(std::vector<Route>& routes) {
  routes.push_back(
      {"POST", "/v1/auth/device/start", endpoints::kDeviceStart, Auth::kNone, DeviceStart});
  routes.push_back(
      {"POST", "/v1/auth/device/poll", endpoints::kDevicePoll, Auth::kNone, DevicePoll});
  routes.push_back({"POST", "/v1/auth/refresh", endpoints::kRefresh, Auth::kNone, Refresh});
  routes.push_back({"POST", "/v1/auth/logout", endpoints::kLogout, Auth::kBearer, Logout});
}

}  // namespace strovia::fakes::internal
