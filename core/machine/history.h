// The ids a data directory gave up. A machine's id is its own only while one
// data directory holds it: a home copied whole to another computer, or a
// cloned machine, carries machine.json along, and both copies would then
// back up under one id, each refusing the other's generations. The copy
// that finds out (the cloud refuses an upload another copy made under the
// id) takes a new id, and remembers the old one here, in
// "machine-history.json" beside machine.json, so that what it captured
// under the old id stays its own and the user is told what happened.
//
//   machine::Identity now = TRY(machine::ReplaceSharedID(dir, shared, kReasonSharedID));
//   for (const machine::Replacement& r : machine::History(dir).value_or({})) ...
//
// Stateless; the replacement itself is serialised between processes by a
// lock file ("machine.lock" in the data directory), so that two processes
// that find out at once end up with one new id.
#pragma once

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

// Why an id was given up: the cloud refused an upload under it that another
// copy of the data directory had made.
inline constexpr std::string_view kReasonSharedID = "shared_with_another_copy";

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

}  // namespace strovia::machine
