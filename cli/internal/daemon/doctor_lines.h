// The health lines that `doctor` prints, one line each, and the small
// judgements they share with the daemon's own status output. No printer
// fails: every problem it meets becomes the text of its line.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/layout/integrity.h"
#include "core/store/sqlite/archive_state.h"

namespace strovia::daemon {

// "unknown" (no heartbeat time), "stale" (heartbeat more than 24 h before
// `now`), "error" (status exactly "error"), else "healthy".
std::string daemonLiveness(const base::Time& now, const sqlite::DaemonHealth& row);

// Whole seconds, halves rounded away from zero, as hours, minutes and
// seconds without leading zero units: "0s" (below 1 s, or negative), "45s",
// "2m5s", "1h0m0s", "26h3m9s".
std::string formatDuration(base::Duration d);

// The file beside the archive that says the daemon's last health write
// failed (a full disk, a damaged archive): the health row then shows an
// older state than the daemon's. Removed by the next write that succeeds.
inline constexpr std::string_view kHealthWriteMarkFileName = "daemon-health-failed";

struct HealthWriteMark {
  base::Time At;      // when the write failed
  std::string Error;  // empty when the disk could not take even the text
};

// Leaves the mark. The file is made before its text is written: on a full
// disk an empty file still gets made where its text does not fit. Best
// effort: the caller has already failed and says so on standard error.
void markHealthWriteFailed(std::string_view data_dir, const base::Time& at, std::string_view error);
// Removes the mark, when there is one.
void clearHealthWriteMark(std::string_view data_dir);
// The mark, or nullopt when there is none (or it cannot be read).
std::optional<HealthWriteMark> readHealthWriteMark(std::string_view data_dir);
// "daemon health not recorded: the write at <time> failed (<error>)" when
// the mark is there, else nothing.
void printHealthWriteMark(std::ostream& out, std::string_view data_dir);

// The archive as every other command opens it (openCLIStore: the shared
// lock, then the database with its migrations), then SQLite's quick check
// of it for at most `limit`: "archive: ok (<file>)"; "archive: damaged
// (<file>: <what the check found>)"; "archive: ok so far (quick check
// stopped after <limit>: <file>)" when the limit ended the check first;
// "archive: not created yet (<file>)" when there is no "strovia.db" and the
// first command can create it (doctor never creates it); "archive: cannot be
// created (<why>)" when the data directory cannot take it; "archive: cannot
// open (open local store: <error>)" or "archive: unreadable (<error>)".
// After "archive: ok", damage of what the chunks can give again follows on
// lines of its own: "full-text index: damaged (<finding>); rebuild it with:
// strovia index rebuild", the same for "embeddings"; and "full-text index:
// not checked to the end (...)" when the index's own check could not finish.
// Returns the failure of "damaged", of the last three and of rebuildable
// damage, with the text of their parentheses (the damage text for the last).
base::Status printDoctorArchive(std::ostream& out, std::string_view data_dir,
                                base::Duration limit = sqlite::kQuickCheckLimit);

// "daemon health: never run" (no "strovia.db" in the data directory, or no
// row), "daemon health: unreadable (<error>)" (the file cannot be examined,
// the archive cannot be opened under its shared lock, or the row cannot be
// read), else "daemon health: <liveness> status=<status> heartbeat=<time>
// age=<duration>"; then, when files are quarantined, "quarantined files: <n>
// (not captured until they change; strovia daemon status lists them)" and
// "! <label> <path>" for the first ten (and "! ... and <n> more"); then
// "artifact sync last error: <code>" (and its artifactSyncErrorHint) when
// the row records one. With the health-write
// mark, the liveness is "error" (or the line says "daemon health: error
// (not recorded)" without a row) and the mark's line follows. The archive
// is opened only when its file exists, and is closed again before
// returning.
void printDoctorDaemonHealth(std::ostream& out, std::string_view data_dir, const base::Time& now);

// "api token: missing|unreadable|empty|ok|insecure permissions (...)" for the
// local API's token file; never creates it.
void printDoctorAPIToken(std::ostream& out, std::string_view data_dir);

// "machine identity: <id> label=<label>", creating the identity when it is
// missing, or "machine identity: unavailable (<error>)"; then the line of
// printMachineIDReplacement.
void printDoctorMachineIdentity(std::ostream& out, std::string_view data_dir);

// While another copy of the data directory is found to back up under the
// id machine.json holds (machine::SecondCopyFound): "machine identity:
// another copy of this data directory backs up as <id> too (found <time>:
// the cloud holds generations of this machine's sessions that this copy
// never wrote, and they still grow); this copy's uploads wait: sign it in
// with strovia login, which gives it an id of its own, and enable sync
// again (strovia sync enable --confirm)". Once a sign-in gave it one (the
// history's last replacement): "machine identity: new id since <time>:
// another copy of this data directory backs up as <old> too, so this one
// backs up as <new> from now on", and, until the stored login is one made as
// <new>, "; sign it in with strovia login and enable sync again (strovia
// sync enable --confirm), so that the cloud knows it". Nothing otherwise.
// Doctor, `daemon status` and `sync status` print it.
void printMachineIDReplacement(std::ostream& out, std::string_view data_dir);

// What an artifact-sync error code means where the code alone leaves the
// user stuck (a parenthesis with a leading blank), else "":
// "idempotency_conflict" (a generation's key the cloud holds other bytes
// under) and "machine_id_shared" (another copy backs up under this id).
std::string artifactSyncErrorHint(std::string_view code);

// For `sync status`: "artifact sync last error: <code> (<hint>)", as doctor
// prints it, when the daemon's health row records an error that
// artifactSyncErrorHint explains, then printMachineIDReplacement. The
// archive is read only when its file exists; what cannot be read prints
// nothing.
void printSharedMachineIDStatus(std::ostream& out, std::string_view data_dir);

}  // namespace strovia::daemon
