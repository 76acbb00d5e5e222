// The machine identity: one random identifier per data directory that never
// changes, a label the user may rename, the host name and the creation time,
// kept as "machine.json" in the data directory.
//
//   machine::Identity id = TRY(machine::LoadOrCreate(data_dir));
//   id = TRY(machine::Rename(data_dir, "work laptop"));
//
// Every function is stateless and takes no lock; several processes may call
// them on one data directory at once. Creation is exclusive: when two
// processes find no file at the same moment, one writes it and the other
// returns what the winner wrote, so every caller uses the identity the file
// holds. A damaged or invalid file is never repaired: callers fail with the
// parse or validation error until it is fixed or removed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::machine {

inline constexpr size_t kMaxLabelBytes = 120;
inline constexpr std::string_view kDefaultLabel = "local-machine";
inline constexpr std::string_view kFileName = "machine.json";

struct Identity {
  std::string ID;        // "machine_" + a version-4-UUID-shaped text (44 bytes)
  std::string Label;     // required, at most 120 bytes
  std::string Hostname;  // the trimmed host name at creation; may be empty
  base::Time CreatedAt;  // UTC; required

  // "machine id is required", "machine label is required", "machine label
  // must be 120 characters or fewer", "machine created_at is required"; the
  // first failing rule wins. The id's shape and the host name are not checked.
  base::Status Validate() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

constexpr auto JsonFields(const Identity*) {
  return std::tuple{json::Field{"id", &Identity::ID}, json::Field{"label", &Identity::Label},
                    json::Field{"hostname", &Identity::Hostname},
                    json::Field{"created_at", &Identity::CreatedAt}};
}

// What a new identity depends on, replaceable in tests. The defaults are the
// system's host name (a failure counts as an empty name), clock and secure
// random source.
struct System {
  std::function<std::string()> Hostname;
  const base::Clock* Clock = nullptr;
  std::function<base::Status(void* buffer, size_t size)> Random;
};
const System& DefaultSystem();

// The data directory joined with "machine.json", the text otherwise unchanged.
std::string Path(std::string_view data_dir);

// A new identifier; fails with "generate machine id: ..." when the random
// source does.
base::Result<std::string> randomID(const System& sys = DefaultSystem());

// A new identity, not saved: the label is the trimmed host name, or
// "local-machine" when that is blank.
base::Result<Identity> New(const System& sys = DefaultSystem());

// Reads and validates one identity file. A missing file's error unwraps to
// base::ErrNotExist; bad JSON fails with "parse machine identity: ...".
base::Result<Identity> Load(std::string_view path);

// Validates, then writes the file in place as two-blank indented JSON and a
// line feed (mode 0600 when created; missing directories 0700).
base::Status Save(std::string_view path, const Identity& identity);

// The identity of the data directory, created and saved when machine.json
// does not exist. Any other failure (unreadable, bad JSON, invalid) is
// returned unchanged and leaves the file untouched.
base::Result<Identity> LoadOrCreate(std::string_view data_dir, const System& sys = DefaultSystem());

// Puts the trimmed label in place of the old one (creating the identity
// first when missing), validates and saves; the id, host name and creation
// time stay. Nothing is written when validation fails.
base::Result<Identity> Rename(std::string_view data_dir, std::string_view label,
                              const System& sys = DefaultSystem());

}  // namespace strovia::machine
