#include "cli/internal/credentials/cloud_session.h"

namespace strovia::credentials {

LocalAPICloudSession resolveLocalAPICloudSession(const base::Context& ctx, Store& store,
                                                 const cloudSessionClient& client) {
  auto login = store.Load();
  if (!login) {
    if (base::Is(login.error(), ErrNotLoggedIn)) return {std::string(kSessionSignedOut), "", "", ""};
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
