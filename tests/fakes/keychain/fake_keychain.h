// An in-memory credentials::Keychain for tests: items by service and
// account, with switches that make saves be refused or the whole keychain
// unavailable. A missing item fails with ErrKeychainItemNotFound.
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/credentials/keychain.h"

namespace strovia::fakes {

class FakeKeychain final : public credentials::Keychain {
 public:
  base::Result<std::string> FindGenericPassword(std::string_view service,
                                                std::string_view account) override;
  base::Status SaveGenericPassword(std::string_view service, std::string_view account,
                                   std::string_view secret) override;
  base::Status DeleteGenericPassword(std::string_view service, std::string_view account) override;

  void Put(std::string_view service, std::string_view account, std::string_view secret);
  std::optional<std::string> Get(std::string_view service, std::string_view account) const;
  size_t size() const;

  // Every later save fails with an error of this text whose
  // KeychainToolOutput is `output`; the stored items stay as they are.
  void RefuseSaves(std::string message, std::string output);
  // Every later delete fails the same way, keeping the item (a locked
  // keychain).
  void RefuseDeletes(std::string message, std::string output);
  // Every later operation fails with ErrKeychainUnavailable, as on a system
  // without a keychain; the items are kept for when it is switched back.
  void SetUnavailable(bool unavailable);

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mu_;
  std::map<Key, std::string> items_;
  std::optional<std::pair<std::string, std::string>> refusal_;
  std::optional<std::pair<std::string, std::string>> delete_refusal_;
  bool unavailable_ = false;
};

}  // namespace strovia::fakes
