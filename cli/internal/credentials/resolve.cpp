/*
 * Settles the endpoint and token for cloud calls by laying given values over the stored login. One
 * overload builds the default store and hands over to the other, which loads and refreshes under a
 * process-wide mutex.
 */
#include "cli/internal/credentials/resolve.h"

#include <cstdlib>

#include "core/base/text.h"

namespace strovia::credentials {

std::string productionCloudEndpoint() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  const char* env = std::getenv(std::string(kCloudEndpointEnv).c_str());
  if (env != nullptr) {
    const std::string_view trimmed = base::TrimSpace(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kBuiltInCloudEndpoint);
}

std::mutex& credentialsMutex() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe.
  static std::mutex mu;
  return mu;
}

base::Result<CloudCredentials> resolveCloudCredentials(const base::Context& ctx, Store& store,
                                                       const cloudSessionClient& client,
                                                       std::string_view endpoint,
                                                       std::string_view token) {
  // Trimming only decides whether a value counts as given; the untrimmed text is what gets
  // returned.
  const bool have_endpoint = !base::TrimSpace(endpoint).empty();
  const bool have_token = !base::TrimSpace(token).empty();
  CloudCredentials given{std::string(endpoint), std::string(token)};
  if (have_endpoint && have_token) return given;

  std::lock_guard<std::mutex> lock(credentialsMutex());
  auto login = store.Load();
  if (!login) {
    if (base::Is(login.error(), ErrNotLoggedIn)) return given;
    return base::Fail(base::Wrap(login.error(), "load stored Cloud credentials"));
  }
  if (have_endpoint) login->Endpoint = given.Endpoint;
  // The lock is still held here, so a second caller loads the login only after this refresh has
  // finished.
  Credentials fresh = TRY(client.EnsureFresh(ctx, store, *login));
  return CloudCredentials{have_endpoint ? given.Endpoint : fresh.Endpoint,
                          have_token ? given.Token : fresh.Token};
}

base::Result<CloudCredentials> resolveCloudCredentials(const base::Context& ctx,
                                                       std::string_view data_dir,
                                                       std::string_view endpoint,
                                                       std::string_view token) {
  auto store = NewDefaultStore(data_dir);
  return resolveCloudCredentials(ctx, *store, cloudSessionClient{}, endpoint, token);
}

}  // namespace strovia::credentials
