/*
 * Keeps secrets in one map keyed by service and account, behind a mutex that each method holds for
 * its whole body. The three overridden operations test the unavailable switch first, saves and
 * deletes then test for a refusal, and only after that is the map touched, so a failing call
 * leaves the items as they were. Put, Get and size ignore the switches, so a test can seed or
 * inspect items while the operations fail.
 */
#include "tests/fakes/keychain/fake_keychain.h"

namespace strovia::fakes {

using credentials::ErrKeychainItemNotFound;
using credentials::ErrKeychainUnavailable;
using credentials::KeychainToolOutput;

base::Result<std::string> FakeKeychain::FindGenericPassword(std::string_view service,
                                                            std::string_view account) {
  std::lock_guard lock(mu_);
  if (unavailable_) return base::Fail(ErrKeychainUnavailable);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return base::Fail(ErrKeychainItemNotFound);
  return it->second;
}

base::Status FakeKeychain::SaveGenericPassword(std::string_view service, std::string_view account,
                                               std::string_view secret) {
  std::lock_guard lock(mu_);
  if (unavailable_) return base::Fail(ErrKeychainUnavailable);
  // With both switches set, the caller gets ErrKeychainUnavailable and no tool output.
  if (refusal_) {
    return base::Fail(
        base::WithPayload(refusal_->first, KeychainToolOutput{.text = refusal_->second}));
  }
  // Overwrites an existing secret, so saving the same pair twice succeeds and adds no second item.
  items_.insert_or_assign(Key(service, account), std::string(secret));
  return base::Ok();
}

base::Status FakeKeychain::DeleteGenericPassword(std::string_view service,
                                                 std::string_view account) {
  std::lock_guard lock(mu_);
  if (unavailable_) return base::Fail(ErrKeychainUnavailable);
  // Tested before the lookup: while deletes are refused, even a missing item reports the refusal.
  if (delete_refusal_) {
    return base::Fail(base::WithPayload(delete_refusal_->first,
                                        KeychainToolOutput{.text = delete_refusal_->second}));
  }
  if (items_.erase(Key(service, account)) == 0) return base::Fail(ErrKeychainItemNotFound);
  return base::Ok();
}

void FakeKeychain::Put(std::string_view service, std::string_view account,
                       std::string_view secret) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign(Key(service, account), std::string(secret));
}

std::optional<std::string> FakeKeychain::Get(std::string_view service,
                                             std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t FakeKeychain::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void FakeKeychain::RefuseSaves(std::string message, std::string output) {
  std::lock_guard lock(mu_);
  // A second call replaces the earlier pair; no method clears it.
  refusal_.emplace(std::move(message), std::move(output));
}

void FakeKeychain::RefuseDeletes(std::string message, std::string output) {
  std::lock_guard lock(mu_);
  delete_refusal_.emplace(std::move(message), std::move(output));
}

void FakeKeychain::SetUnavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

}  // namespace strovia::fakes
