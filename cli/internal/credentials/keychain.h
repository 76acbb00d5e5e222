// The macOS keychain's generic-password items, reduced to the three
// operations the credentials store needs, so that the store does not depend
// on the platform and tests can stand in a fake.
//
// Implementations keep the secret off every command line: a secret may reach
// a helper process only through its standard input. Their own error texts
// never contain the secret; a tool's output is passed on as it was printed,
// and whoever shows it scrubs it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::credentials {

// "keychain not available on this system": what the platform keychain
// answers on systems without the macOS keychain.
extern const base::Error ErrKeychainUnavailable;
// "the specified item could not be found in the keychain": a lookup or
// delete of an item that does not exist. Failures wrap it, so test with
// base::Is.
extern const base::Error ErrKeychainItemNotFound;

// Carried by a failed SaveGenericPassword when a keychain tool ran: its
// standard output and standard error together, as printed.
struct KeychainToolOutput {
  std::string text;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret as stored. Every failure (no such item, no keychain,
  // no tool, a locked keychain) is an error.
  virtual base::Result<std::string> FindGenericPassword(std::string_view service,
                                                        std::string_view account) = 0;
  // Adds the item, or replaces its secret when it exists.
  virtual base::Status SaveGenericPassword(std::string_view service, std::string_view account,
                                           std::string_view secret) = 0;
  // Deletes the item. A missing item fails with ErrKeychainItemNotFound; a
  // keychain that refuses (locked) fails with another error and keeps it.
  virtual base::Status DeleteGenericPassword(std::string_view service,
                                             std::string_view account) = 0;
};

// This platform's keychain, shared by every caller: on macOS the login
// keychain through /usr/bin/security (security_keychain.h); on every other
// system each operation fails with ErrKeychainUnavailable and no process is
// started, which the stores treat as a keychain that holds nothing and
// refuses to save.
std::shared_ptr<Keychain> PlatformKeychain();

}  // namespace strovia::credentials
