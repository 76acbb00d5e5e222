/*
 * Keeps the login as JSON in one keychain item and turns keychain failures into what the login
 * commands report. Load, Save and Clear each work out the account name afresh, so a changed USER
 * between calls points them at a different item. Failures pass through toolOutput for the tool's
 * text, and Save also scrubs the login from it.
 */
#include "cli/internal/credentials/keychain_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/base/json/json.h"
#include "core/base/text.h"

namespace strovia::credentials {

namespace {

std::string OperatingSystemUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; 16384 bytes then serve as the buffer.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  // pw_name points into buf, which is why the name is returned as a copy.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return "";
  }
  return found->pw_name;
}

// A keychain tool may echo what it was given; whatever it printed must not
// carry the login into an error message.
std::string Scrub(std::string text, const Credentials& credentials, std::string_view secret) {
  // The whole secret goes first because it contains both tokens: replacing a token earlier would
  // break up the JSON, and the full secret would no longer match.
  for (std::string_view s :
       {secret, std::string_view(credentials.Token), std::string_view(credentials.RefreshToken)}) {
    if (!s.empty()) text = base::ReplaceAll(text, s, "[REDACTED]");
  }
  return text;
}

// What a keychain tool printed for a failure, trimmed; empty when none ran.
std::string toolOutput(const base::Error& err) {
  const KeychainToolOutput* output = base::As<KeychainToolOutput>(err);
  return output != nullptr ? std::string(base::TrimSpace(output->text)) : std::string();
}

}  // namespace

std::string KeychainAccountFrom(std::string_view user_env, std::string_view os_user) {
  if (std::string_view user = base::TrimSpace(user_env); !user.empty()) return std::string(user);
  if (std::string_view user = base::TrimSpace(os_user); !user.empty()) return std::string(user);
  return "default";
}

std::string KeychainAccount() {
  const char* env = std::getenv("USER");
  std::string_view user_env = env != nullptr ? env : "";
  // The user database is consulted only when USER is blank.
  if (!base::TrimSpace(user_env).empty()) return KeychainAccountFrom(user_env, "");
  return KeychainAccountFrom("", OperatingSystemUser());
}

KeychainStore::KeychainStore() : KeychainStore(PlatformKeychain()) {}

KeychainStore::KeychainStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

std::string KeychainStore::Description() const {
  return fmt::format("macOS keychain ({})", kKeychainService);
}

base::Result<Credentials> KeychainStore::Load() {
  auto secret = keychain_->FindGenericPassword(kKeychainService, KeychainAccount());
  // The keychain's own reason is dropped here, so a locked keychain reads as no login.
  if (!secret) return base::Fail(ErrNotLoggedIn);
  Credentials credentials;
  if (auto st = json::Unmarshal(base::TrimSpace(*secret), credentials); !st) {
    return base::Fail(base::Wrap(st.error(), "parse keychain credentials"));
  }
  if (base::TrimSpace(credentials.Token).empty()) return base::Fail(ErrNotLoggedIn);
  return credentials;
}

base::Status KeychainStore::Save(const Credentials& credentials) {
  auto secret = json::Marshal(credentials);
  if (!secret) return base::Fail(base::Wrap(secret.error(), "encode credentials"));
  auto st = keychain_->SaveGenericPassword(kKeychainService, KeychainAccount(), *secret);
  if (st) return base::Ok();
  // Built anew from the scrubbed text instead of wrapping st.error(), which still carries the
  // tool's output unscrubbed.
  return base::Fail(base::NewError(
      Scrub(fmt::format("keychain save: {}: {}", st.error().message(), toolOutput(st.error())),
            credentials, *secret)));
}

base::Status KeychainStore::Clear() {
  auto st = keychain_->DeleteGenericPassword(kKeychainService, KeychainAccount());
  // The error is read only when st failed, thanks to the short circuit.
  if (st || base::Is(st.error(), ErrKeychainItemNotFound) ||
      base::Is(st.error(), ErrKeychainUnavailable)) {
    return base::Ok();
  }
  // A keychain that refused (locked) still holds the login: logging out must
  // not claim otherwise.
  return base::Fail(base::WrapMessage(
      fmt::format("keychain clear: {}: {}", st.error().message(), toolOutput(st.error())),
      st.error()));
}

}  // namespace strovia::credentials
