// The one way a command, the MCP server's cloud mode, the share manager or
// the daemon gets a cloud endpoint and bearer token: given values first, else
// the stored login, refreshed when it is about to expire.
//
//   auto cloud = TRY(credentials::resolveCloudCredentials(ctx, data_dir, flag_endpoint,
//   flag_token)); if (base::TrimSpace(cloud.Token).empty()) { /* the caller decides what blank
//   means */ }
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "cli/internal/credentials/credentials.h"
#include "cli/internal/credentials/session_client.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace strovia::credentials {

// The environment variables that give an endpoint and a token directly.
inline constexpr std::string_view kCloudEndpointEnv = "STROVIA_CLOUD_ENDPOINT";
inline constexpr std::string_view kCloudTokenEnv = "STROVIA_CLOUD_TOKEN";

// The cloud service's production API.
inline constexpr std::string_view kBuiltInCloudEndpoint = "https://api.strovia.app";

// $STROVIA_CLOUD_ENDPOINT trimmed when it is not blank, else the built-in
// production endpoint.
std::string productionCloudEndpoint();

// The credentials mutex: serializes, within one process, the loading and
// refreshing of the stored login by resolveCloudCredentials and by the local
// API's session resolver, and the daemon's clearing of a login the cloud
// reported revoked. Other readers and writers of the stored login do not
// take it.
std::mutex& credentialsMutex();

// Holds a bearer token: never logged.
struct CloudCredentials {
  std::string Endpoint;
  std::string Token;
};

// When both `endpoint` and `token` are non-blank they are returned as given,
// and nothing is read or locked. Otherwise, under credentialsMutex(), the
// stored login of the default store of `data_dir` fills in whichever is
// blank; a given endpoint replaces the stored one before a due refresh, so
// the refresh goes there and the rotated login is saved with it. No stored
// login returns the given values, possibly blank, without error. Given values
// come back untrimmed. Errors: "load stored Cloud credentials: ..."; the
// refresh's errors unchanged (see cloudSessionClient::EnsureFresh).
base::Result<CloudCredentials> resolveCloudCredentials(const base::Context& ctx,
                                                       std::string_view data_dir,
                                                       std::string_view endpoint,
                                                       std::string_view token);

// The same over a given store and session client.
base::Result<CloudCredentials> resolveCloudCredentials(const base::Context& ctx, Store& store,
                                                       const cloudSessionClient& client,
                                                       std::string_view endpoint,
                                                       std::string_view token);

}  // namespace strovia::credentials
