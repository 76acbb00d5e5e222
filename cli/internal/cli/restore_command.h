// The commands that bring sessions back from the cloud backup:
//
//   strovia restore [--preview] [--partial] [--backfill] [--conflict reject|replace]
//                   [--machine ids] [--session ids] [--artifact ids]
//                   [--endpoint <url>] [--token <token>] [--data-dir <path>]
//   strovia pull <session-id> [--endpoint <url>] [--token <token>] [--data-dir <path>]
//
// `restore` asks the cloud for a restore manifest of the whole archive (or of
// the machines, sessions and artifacts named) and restores its source-backed
// artifacts through the restore runner: downloaded into the private data
// area, checksum-verified and parsed again into the archive. It never writes
// into the agents' own directories, fetches no normalized session copies and
// stores no machine labels. `--preview` prints how the cloud classifies the
// scope and changes nothing locally (the manifest exists at the cloud
// afterwards); `--backfill` first uploads the local source artifacts that are
// missing from the backup.
//
// `pull` fetches the normalized cloud copy of one session, page by page, and
// writes its records into the archive as they stream in (syncrestore's
// SessionPull). A session the archive holds from capture or from a restore
// is the better copy: it is kept, reported ("pull kept session=..."), and
// nothing is fetched for it. Without an archive the snapshot is fetched and
// checked first: a pull that fails leaves the data directory as it was.
//
// Failures name what they concern and, where there is one, what resolves it:
// the session of a pull, the artifact and session of a failed restore item,
// --conflict replace for a conflict, --partial for what another run cannot
// mend; with --partial every item passed over is listed on standard error.
//
// Endpoint and token default to $STROVIA_CLOUD_ENDPOINT and
// $STROVIA_CLOUD_TOKEN, then the stored login. The token never appears in any
// output, the usage text included. Every file is named from the data
// directory as the archive opener resolved it.
//
// Exit status: 0 success, 1 failure, 2 usage error (help requests included).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cli/cli.h"
#include "core/artifactsync/client/restore_records.h"
#include "core/artifactsync/uploader.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/restore/records.h"
#include "core/store/sqlite/store.h"

namespace strovia::cli {

base::Status runRestore(const Args& args, std::ostream& out, std::ostream& err);
base::Status runPull(const Args& args, std::ostream& out, std::ostream& err);

// What `pull` was asked for.
struct PullArgs {
  std::string SessionID;  // trimmed
  std::string DataDir;
  std::string Endpoint;
  std::string Token;
};

// Reads `pull`'s arguments by hand: one positional session id and
// --data-dir, --endpoint and --token (one or two dashes), each taking the
// next argument exactly as written; "=" forms are unknown flags. Defaults:
// defaultDataDir() and the two environment variables. Errors: the usage text
// for -h/--help, "%s requires a value", "unknown flag %q", "session id is
// required", "unexpected argument %q" (quoted by
// credentials::quotedArgument, so no token is shown).
base::Result<PullArgs> parsePullArgs(const Args& args);

// Split at ",", each piece trimmed, blanks and repeats dropped, sorted by
// bytes. "" gives an empty list.
std::vector<std::string> splitRestoreIDs(std::string_view text);

// "strovia-restore-<unix nanoseconds>".
std::string restoreIdempotencyKey();

// "unknown" for the zero time, else formatCLITime.
std::string formatRestorePreviewTime(const base::Time& t);

// The "restore preview: ..." line, one line per entry with an artifact or a
// session, and the closing "restore behavior: ..." line. An artifact the run
// would leave out ends with " skip=<code>" (`skips`, parallel to the
// entries: restore::PreviewSkips); every id of the selection that the
// manifest lacks has a line "not in backup: <artifact|session|machine>=<id>".
void printSourceRestorePreview(std::ostream& out, const artifactsync::restore::Manifest& manifest,
                               const std::vector<std::string>& skips = {});

// The "restore complete: ..." line. "downloaded" counts the artifacts this
// run fetched, "reused" those verified here before; "skipped" the groups
// nobody applied (held already from the same versions, or of a kind no
// reader takes).
void printSourceRestoreResult(std::ostream& out, const restore::Result& result);

// What the user can do about a failed item with this code, as a clause
// ("run strovia restore again to resume the download"); the conflict names
// the session and --conflict replace. Unless `partial` (--partial was
// given), items that another run cannot mend point to --partial. Empty when
// nothing helps.
std::string restoreItemHint(const restore::ItemError& item, bool partial);

// What the item's code and generation mean, as a parenthesis with a
// leading blank ("" when the code says it all): a generation the backup
// lacks, the generation the archive holds already, an id the backup lacks.
std::string restoreItemNote(const restore::ItemError& item);

// "artifact <a> of session <s>" (either part left out when empty; "machine
// <m>" for a machine the backup lacks), then ": <code>", what a generation
// on the item means, and "; <hint>": one failed or skipped item as the user
// reads it.
std::string describeRestoreItem(const restore::ItemError& item, bool partial);

// The text after "restore failed at source-backed restore: " for a failed
// Apply: the error, the item it concerns (the last one recorded, when the
// error is about it) and what resolves it. A write this machine's disk
// refused names the file ("local_write_failed: write <path>: <reason>"),
// `archive_path` when it was the archive's own.
std::string describeRestoreFailure(const restore::Result& result, const base::Error& err,
                                   std::string_view archive_path = "");

// The text after "restore failed at Cloud access or persistence: " for a
// failed manifest request: an endpoint refused for want of https says so;
// a login the cloud refuses points to strovia login; a cloud that answered
// is named by its code and status ("the cloud answered 503 on every try"
// after a 5xx that the client asked again); only a cloud that did not
// answer (no reply, a reply broken off or stalled) points to the network.
// A code that is not a plain code shows as "cloud_error".
std::string describeManifestFailure(const base::Error& err);

// The local sessions whose source files this machine could upload again:
// none when the cloud-sync state or the upload consent is not recorded, or
// sync is not enabled with "source_artifacts"; otherwise the sessions the
// restore classification finds "backfill_available" under the daemon's
// sources. Other load failures, the identity's, the sources' and the
// session listing's are returned.
base::Result<std::vector<std::string>> localBackfillAvailableSessionIDs(const base::Context& ctx,
                                                                        std::string_view data_dir,
                                                                        sqlite::Store& store);

// Doctor's line for a restore that stopped before its end (restore::
// StoppedRestore): "restore: stopped (manifest <id> failed with <code>);
// run strovia restore again to resume it". Nothing when there is no archive,
// it cannot be opened (doctor's archive line says why) or no restore
// stopped.
void printDoctorStoppedRestore(std::ostream& out, std::string_view data_dir);

// The explicit backfill of `restore --backfill`: a second archive handle, the
// daemon's sources and an uploader that drains once at once. Fails without
// source-artifact sync, upload consent, or when the drain was skipped
// ("backfill blocked: <reason>").
base::Result<artifactsync::Health> runExplicitArtifactBackfill(const base::Context& ctx,
                                                               std::string_view data_dir,
                                                               std::string_view endpoint,
                                                               std::string_view token);

}  // namespace strovia::cli
