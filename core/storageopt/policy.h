// The storage-optimization policy: whether local Codex transcripts that are
// safely in the cloud may be removed, and after how many idle days. Kept as
// "storage-optimization.json" in the data directory.
//
//   storageopt::Policy p = TRY(storageopt::LoadPolicy(data_dir));
//   if (!p.Enabled) return;   // every offload pass starts with this
//
// Every call reads or writes the file; nothing is kept in memory and no lock
// is taken. A save replaces the whole file with one rename, so readers in
// other processes see the old or the new policy and the last writer wins. A
// missing file is the default policy (disabled, 30 days) and is not written
// by reading. An unreadable, unparsable or invalid file is an error for
// every caller and is never repaired here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::storageopt {

inline constexpr std::string_view kPolicyFileName = "storage-optimization.json";
inline constexpr int64_t kPolicyVersion = 1;
inline constexpr int64_t kDefaultKeepDays = 30;
inline constexpr int64_t kMinKeepDays = 1;
inline constexpr int64_t kMaxKeepDays = 36500;

struct Policy {
  int64_t Version = 0;   // 1 once stored
  bool Enabled = false;  // whether offloading may run
  // Days a session must have been idle before its file may go; 1..36500.
  int64_t KeepDays = 0;
  base::Time UpdatedAt;   // last write; zero only in the default policy
  base::Time EnabledAt;   // the first enabling; kept through later toggles
  base::Time DisabledAt;  // the last disabling; zero while enabled

  friend bool operator==(const Policy&, const Policy&) = default;
};

// Unset times are written as "0001-01-01T00:00:00Z" and read back as unset.
constexpr auto JsonFields(const Policy*) {
  return std::tuple{
      json::Field{"version", &Policy::Version},     json::Field{"enabled", &Policy::Enabled},
      json::Field{"keepDays", &Policy::KeepDays},   json::Field{"updatedAt", &Policy::UpdatedAt},
      json::Field{"enabledAt", &Policy::EnabledAt}, json::Field{"disabledAt", &Policy::DisabledAt},
  };
}

// Version 1, disabled, 30 days, no times.
Policy DefaultPolicy();

// The data directory joined with "storage-optimization.json".
std::string PolicyPath(std::string_view data_dir);

// The stored policy after ValidatePolicy, exactly as stored (no defaults are
// filled in: a stored keepDays of 0 is invalid), or DefaultPolicy() when the
// file does not exist. Errors: "read storage optimization policy: ...",
// "parse storage optimization policy: ...", "invalid storage optimization
// policy at <path>: <validation error>". An updatedAt written with a numeric
// offset, even "+00:00", is not UTC and makes the file invalid.
base::Result<Policy> LoadPolicy(std::string_view data_dir);

// Checks, in this order: "unsupported version %d"; "keep days must be
// between 1 and 36500"; "updated time must use UTC" for a set updatedAt that
// carries an offset. enabledAt and disabledAt are not checked.
base::Status ValidatePolicy(const Policy& policy);

// Saves and returns the policy that follows `current`: version 1, `enabled`,
// keepDays `keep_days` (0: 30), updatedAt now; enabling keeps the current
// enabledAt when it is set (else now) and clears disabledAt; disabling keeps
// enabledAt and sets disabledAt to now, also when already disabled. `now`
// zero means the current time; it is taken in UTC. Validation and save
// errors are returned as they are, and nothing is written on a validation
// error.
base::Result<Policy> ConfigurePolicy(std::string_view data_dir, const Policy& current, bool enabled,
                                     int64_t keep_days, base::Time now);

// Writes the policy, two-space indented with a final line feed, through a
// ".tmp" sibling renamed into place (mode 0600; the data directory is made
// with 0700). On a copy: version 0 becomes 1, keepDays 0 becomes 30, a zero
// updatedAt becomes now; the copy is validated (its error returned as it is,
// nothing written) and its times written in UTC. Errors: "create storage
// optimization data directory: ...", "encode storage optimization policy:
// ...", "write storage optimization policy: ...", "commit storage
// optimization policy: ...". A failed save leaves the previous file.
base::Status SavePolicy(std::string_view data_dir, const Policy& policy,
                        const base::Clock& clock = base::SystemClock());

}  // namespace strovia::storageopt
