#include "cli/internal/credentials/keychain.h"

#include "cli/internal/credentials/security_keychain.h"

namespace strovia::credentials {

const base::Error ErrKeychainUnavailable =
    base::NewSentinel("keychain not available on this system");
const base::Error ErrKeychainItemNotFound =
    base::NewSentinel("the specified item could not be found in the keychain");

namespace {

class UnavailableKeychain final : public Keychain {
 public:
  base::Result<std::string> FindGenericPassword(std::string_view, std::string_view) override {
    return base::Fail(ErrKeychainUnavailable);
  }
  base::Status SaveGenericPassword(std::string_view, std::string_view, std::string_view) override {
    return base::Fail(ErrKeychainUnavailable);
  }
  // KeychainStore::Clear counts this failure as cleared, so logging out succeeds without a
  // keychain.
  base::Status DeleteGenericPassword(std::string_view, std::string_view) override {
    return base::Fail(ErrKeychainUnavailable);
  }
};

}  // namespace

std::shared_ptr<Keychain> PlatformKeychain() {
#if defined(__APPLE__)
  // A function-local static is initialized once even when threads race on the first call, so
  // callers share one instance.
  static const std::shared_ptr<Keychain> keychain =
      NewSecurityToolKeychain(SystemKeychainToolRunner());
#else
  static const std::shared_ptr<Keychain> keychain = std::make_shared<UnavailableKeychain>();
#endif
  return keychain;
}

}  // namespace strovia::credentials
