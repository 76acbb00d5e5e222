#include "cli/internal/credentials/keychain.h"

namespace strovia::credentials {

const base::Error ErrKeychainUnavailable =
    base::NewSentinel("keychain not available on this system");

namespace {

class UnavailableKeychain final : public Keychain {
 public:
  base::Result<std::string> FindGenericPassword(std::string_view, std::string_view) override {
    return base::Fail(ErrKeychainUnavailable);
  }
  base::Status SaveGenericPassword(std::string_view, std::string_view,
                                   std::string_view) override {
    return base::Fail(ErrKeychainUnavailable);
  }
  base::Status DeleteGenericPassword(std::string_view, std::string_view) override {
    return base::Fail(ErrKeychainUnavailable);
  }
};

}  // namespace

std::shared_ptr<Keychain> PlatformKeychain() {
  static const std::shared_ptr<Keychain> keychain = std::make_shared<UnavailableKeychain>();
  return keychain;
}

}  // namespace strovia::credentials
