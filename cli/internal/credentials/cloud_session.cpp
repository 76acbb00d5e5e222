#include "cli/internal/credentials/cloud_session.h"

#include <mutex>

#include "cli/internal/credentials/resolve.h"

namespace strovia::credentials {

LocalAPICloudSession resolveLocalAPICloudSession(const base::Context& ctx, Store& store,
                                                 const cloudSessionClient& client) {
  // The API resolves sessions on many threads at once, next to the share
  // operations and the commands' own resolution: a refresh token rotates on
  // use, so two refreshes of one login would spend it twice and the second
  // (or, on some servers, the whole login) would be refused. Under the
  // credentials mutex the second caller loads the login the first one saved.
  std::lock_guard<std::mutex> lock(credentialsMutex());
  auto login = store.Load();
  if (!login) {
    if (base::Is(login.error(), ErrNotLoggedIn))
      return {std::string(kSessionSignedOut), "", "", ""};
    return {std::string(kSessionExpired), "", "", std::string(kSessionUnreadable)};
  }
  auto fresh = client.EnsureFresh(ctx, store, *login);
  if (!fresh) return {std::string(kSessionExpired), "", "", std::string(kSessionRefreshFailed)};
  return {std::string(kSessionActive), fresh->Endpoint, fresh->Token, ""};
}

LocalAPICloudSession resolveLocalAPICloudSession(const base::Context& ctx,
                                                 std::string_view data_dir) {
  auto store = NewDefaultStore(data_dir);
  return resolveLocalAPICloudSession(ctx, *store, cloudSessionClient{});
}

}  // namespace strovia::credentials
