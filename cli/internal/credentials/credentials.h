// The one cloud login of a user on this machine and the stores that keep it:
// the macOS keychain, "credentials.json" in the data directory, or the pair of
// the two that is the default.
//
//   auto store = credentials::NewDefaultStore(data_dir);
//   auto login = store->Load();
//   if (!login && base::Is(login.error(), credentials::ErrNotLoggedIn)) { /* signed out */ }
//
// Every call reads or writes the medium anew; nothing is cached and no store
// takes a lock, so one store may be used from several threads, and the last
// save wins (within a process and across processes alike). Serializing
// refreshes is the caller's business.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::credentials {

// "not logged in": returned unwrapped by every store when no usable login is
// stored. Any other load error means a login may exist but could not be read.
extern const base::Error ErrNotLoggedIn;

// The signed-in account.
struct Principal {
  std::string UserID;
  std::string DisplayName;
  std::string Email;
  std::string OrganizationID;
  std::string Plan;
  std::string SessionID;
  std::string MachineID;

  friend bool operator==(const Principal&, const Principal&) = default;
};

constexpr auto JsonFields(const Principal*) {
  return std::tuple{
      json::Field{"userId", &Principal::UserID},
      json::Field{"displayName", &Principal::DisplayName, json::kOmitEmpty},
      json::Field{"email", &Principal::Email, json::kOmitEmpty},
      json::Field{"organizationId", &Principal::OrganizationID, json::kOmitEmpty},
      json::Field{"plan", &Principal::Plan},
      json::Field{"sessionId", &Principal::SessionID, json::kOmitEmpty},
      json::Field{"machineId", &Principal::MachineID, json::kOmitEmpty},
  };
}

// The stored login.
struct Credentials {
  std::string Endpoint;
  std::string Token;  // the bearer access token; never logged or printed
  std::string RefreshToken = {};
  base::Time ExpiresAt = {};  // the zero time: no expiry known
  credentials::Principal Principal = {};
  base::Time StoredAt;  // when the login was saved; set by the caller

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// A time is always written, the zero time as 0001-01-01T00:00:00Z.
constexpr auto JsonFields(const Credentials*) {
  return std::tuple{
      json::Field{"endpoint", &Credentials::Endpoint},
      json::Field{"token", &Credentials::Token},
      json::Field{"refreshToken", &Credentials::RefreshToken, json::kOmitEmpty},
      json::Field{"expiresAt", &Credentials::ExpiresAt},
      json::Field{"principal", &Credentials::Principal},
      json::Field{"storedAt", &Credentials::StoredAt},
  };
}

// Where a login lives. Load returns ErrNotLoggedIn itself when nothing is
// stored or the stored token is blank after trimming; a loaded login is
// returned as stored (its token untrimmed). Save replaces the whole stored
// record. Clear removes it; clearing nothing succeeds.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Clear() = 0;
  // Tells the user where the login lives ("file /x/credentials.json"); for
  // the default pair, where the last load found it or the last save put it.
  virtual std::string Description() const = 0;
  virtual base::Result<Credentials> Load() = 0;
  virtual base::Status Save(const Credentials& credentials) = 0;
};

class Keychain;

// The variable that chooses the store.
inline constexpr std::string_view kBackendEnv = "STROVIA_CREDENTIALS_BACKEND";

// The store named by `backend`, trimmed and compared exactly: "file" gives a
// FileStore on `data_dir`, "keychain" a KeychainStore on `keychain`, anything
// else (the empty text included) the pair of the two, keychain first: loads
// take the newer login, a save goes to the file only when the keychain
// refuses it (and removes the file's older copy when the keychain took it),
// clears go to both.
std::unique_ptr<Store> NewStoreForBackend(std::string_view backend, std::string_view data_dir,
                                          std::shared_ptr<Keychain> keychain);

// The store chosen by $STROVIA_CREDENTIALS_BACKEND over this platform's
// keychain.
std::unique_ptr<Store> NewDefaultStore(std::string_view data_dir);

}  // namespace strovia::credentials
