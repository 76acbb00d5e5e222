// What a data directory learnt about its machine id. A machine's id is its
// own only while one data directory holds it: a home copied whole to another
// computer, or a cloned machine, carries machine.json along, and both copies
// then back up under one id. The uploader of a copy that proves it (the
// cloud holds generations of this machine's sessions that this copy never
// wrote, and they went on growing after it first saw them) records the
// finding here, in "machine-history.json" beside machine.json; the id is
// never replaced automatically. The copy's uploads wait until the user signs
// it in (strovia login), which gives it an id of its own and records the id
// it gave up, so that what it captured under the old id stays its own.
//
//   if (machine::SecondCopyFound(dir, id)) ...          // uploads wait
//   machine::Identity now = TRY(machine::ReplaceSharedIDWith(dir, shared, fresh,
//                                                           kReasonSharedID));
//   for (const machine::Replacement& r : machine::History(dir).value_or({})) ...
//
// Stateless; the writes are serialised between processes by a lock file
// ("machine.lock" in the data directory), so that two processes that find
// out at once end up with one finding and one new id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/machine/identity.h"

namespace strovia::machine {

inline constexpr std::string_view kHistoryFileName = "machine-history.json";

// Why an id was given up: another copy of the data directory backs up
// under it too.
inline constexpr std::string_view kReasonSharedID = "shared_with_another_copy";

// The finding that another copy of the data directory backs up under `ID`.
struct SecondCopy {
  std::string ID;      // the id both copies back up under
  base::Time FoundAt;  // UTC
  friend bool operator==(const SecondCopy&, const SecondCopy&) = default;
};
constexpr auto JsonFields(const SecondCopy*) {
  return std::tuple{json::Field{"id", &SecondCopy::ID},
                    json::Field{"found_at", &SecondCopy::FoundAt}};
}

// One id given up.
struct Replacement {
  std::string ID;          // the id given up
  std::string ReplacedBy;  // the id that took its place
  base::Time ReplacedAt;   // UTC
  std::string Reason;      // a short code, kReasonSharedID
  friend bool operator==(const Replacement&, const Replacement&) = default;
};
constexpr auto JsonFields(const Replacement*) {
  return std::tuple{json::Field{"id", &Replacement::ID},
                    json::Field{"replaced_by", &Replacement::ReplacedBy},
                    json::Field{"replaced_at", &Replacement::ReplacedAt},
                    json::Field{"reason", &Replacement::Reason}};
}

// The ids the data directory gave up, oldest first; none when it never gave
// one up. A damaged file fails with "parse machine history: ...".
base::Result<std::vector<Replacement>> History(std::string_view data_dir);

// The ids of History, or none when it cannot be read.
std::vector<std::string> FormerIDs(std::string_view data_dir);

// Gives the data directory a new id when machine.json still holds
// `shared_id`: a new random id with the label kept and the host name and
// creation time of now, saved, and the old id recorded in the history with
// `reason`. When the file already holds another id (another process took
// one first) that identity is returned as it is. Failures: those of Load,
// New and Save, "lock machine identity: ..." when the lock cannot be taken
// within a few seconds, "write machine history: ..."; the history is
// written before machine.json, so a failure leaves the old id in place.
base::Result<Identity> ReplaceSharedID(std::string_view data_dir, std::string_view shared_id,
                                       std::string_view reason,
                                       const System& sys = DefaultSystem());
// The same with the identity to take given (a sign-in registers it before
// it is saved); its label is the one machine.json holds.
base::Result<Identity> ReplaceSharedIDWith(std::string_view data_dir, std::string_view shared_id,
                                           Identity replacement, std::string_view reason);

// Records that another copy of the data directory backs up under `id`,
// found at `found_at`: nothing when machine.json holds another id now or
// the finding is on record already. Failures: Load's, "lock machine
// identity: ...", "parse machine history: ...", "write machine history:
// ...".
base::Status RecordSecondCopy(std::string_view data_dir, std::string_view id,
                              const base::Time& found_at);

// The finding that another copy backs up under `id`, while machine.json
// still holds `id`; nullopt otherwise, and when either file cannot be read.
std::optional<SecondCopy> SecondCopyFound(std::string_view data_dir, std::string_view id);

}  // namespace strovia::machine
