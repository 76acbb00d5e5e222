// The cloud session as the local API sees it, made from the stored login.
//
// The local API (cli/internal/api) declares its own CloudSession record and
// takes a CloudSessionResolver; this package cannot depend on the API (the
// API asks the credentials store whether a login exists), so the resolver
// here yields a record of the same four fields, and `daemon api` binds it:
//
//   server.ResolveCloudSession = [dir](const base::Context& ctx) {
//     credentials::LocalAPICloudSession s = credentials::resolveLocalAPICloudSession(ctx, dir);
//     return api::CloudSession{s.State, s.Endpoint, s.Token, s.Failure};
//   };
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/credentials/credentials.h"
#include "cli/internal/credentials/session_client.h"
#include "core/base/context.h"

namespace strovia::credentials {

// The states this resolver yields; "revoked" exists in the API's vocabulary
// but is never produced here.
inline constexpr std::string_view kSessionActive = "active";
inline constexpr std::string_view kSessionExpired = "expired";
inline constexpr std::string_view kSessionSignedOut = "signed_out";

inline constexpr std::string_view kSessionUnreadable = "The saved Cloud session could not be read.";
inline constexpr std::string_view kSessionRefreshFailed =
    "The Cloud session could not be refreshed. Sign in again to restore.";

// Fields as in the local API's CloudSession. Holds a bearer token: never
// logged, and never leaves the process.
struct LocalAPICloudSession {
  std::string State;
  std::string Endpoint;  // set when "active"
  std::string Token;     // set when "active"
  std::string Failure;   // set when "expired"
};

// The session for one request, from the default store of `data_dir`: no
// login gives "signed_out"; an unreadable one "expired" with
// kSessionUnreadable; a due login is refreshed (and the rotated pair saved)
// first, and a failed refresh gives "expired" with kSessionRefreshFailed;
// otherwise "active" with the login's endpoint and token. Loads and
// refreshes under credentialsMutex() (resolve.h), like every other
// resolution in the process. Never fails: every failure is a state.
LocalAPICloudSession resolveLocalAPICloudSession(const base::Context& ctx,
                                                 std::string_view data_dir);

// The same over a given store and session client (tests, other stores).
LocalAPICloudSession resolveLocalAPICloudSession(const base::Context& ctx, Store& store,
                                                 const cloudSessionClient& client);

}  // namespace strovia::credentials
