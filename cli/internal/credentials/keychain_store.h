// The login kept as one generic-password item of the macOS keychain: service
// "strovia-cloud", account the user's name, the secret the compact JSON of
// the record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/credentials/credentials.h"
#include "cli/internal/credentials/keychain.h"

namespace strovia::credentials {

inline constexpr std::string_view kKeychainService = "strovia-cloud";

// The item's account: $USER trimmed; when blank, the operating system's name
// for the current user, trimmed; when that is blank or unknown, "default".
std::string KeychainAccount();
// The same choice from given values (`os_user` is empty when the lookup
// failed).
std::string KeychainAccountFrom(std::string_view user_env, std::string_view os_user);

class KeychainStore final : public Store {
 public:
  // On PlatformKeychain().
  KeychainStore();
  explicit KeychainStore(std::shared_ptr<Keychain> keychain);

  // Deletes the item. An item that was not there, or no keychain on this
  // system, counts as cleared; any other failure (a locked keychain keeps
  // the item) is "keychain clear: <failure>: <tool output, trimmed>".
  base::Status Clear() override;
  // "macOS keychain (strovia-cloud)".
  std::string Description() const override;
  // Errors: ErrNotLoggedIn when the lookup fails for any reason or the token
  // is blank; "parse keychain credentials: ..." when the secret (trimmed) is
  // not the JSON of a record.
  base::Result<Credentials> Load() override;
  // Errors: "encode credentials: ..."; "keychain save: <failure>: <tool
  // output, trimmed>" (the output is empty when no tool ran), with every
  // occurrence of the token, the refresh token and the secret in that text
  // replaced by "[REDACTED]".
  base::Status Save(const Credentials& credentials) override;

 private:
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace strovia::credentials
