/*
 * Chooses and builds the store that keeps the login: the file, the keychain, or both joined as a
 * fallback pair. The default store takes its choice from the environment, and each call builds a
 * new store that the caller owns.
 */
#include "cli/internal/credentials/credentials.h"

#include <cstdlib>

#include "cli/internal/credentials/fallback_store.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/credentials/keychain_store.h"
#include "core/base/text.h"

namespace strovia::credentials {

const base::Error ErrNotLoggedIn = base::NewSentinel("not logged in");

std::unique_ptr<Store> NewStoreForBackend(std::string_view backend, std::string_view data_dir,
                                          std::shared_ptr<Keychain> keychain) {
  const std::string_view choice = base::TrimSpace(backend);
  if (choice == "file") return std::make_unique<FileStore>(std::string(data_dir));
  if (choice == "keychain") return std::make_unique<KeychainStore>(std::move(keychain));
  // An unknown word is no error: "File" with a capital ends up here, as the empty text does.
  return internal::NewFallbackStore(std::make_unique<KeychainStore>(std::move(keychain)),
                                    std::make_unique<FileStore>(std::string(data_dir)));
}

std::unique_ptr<Store> NewDefaultStore(std::string_view data_dir) {
  const char* backend = std::getenv(kBackendEnv.data());
  return NewStoreForBackend(backend != nullptr ? backend : "", data_dir, PlatformKeychain());
}

}  // namespace strovia::credentials
