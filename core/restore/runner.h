// The restore runner: brings the source-backed part of a restore manifest
// back into the archive.
//
//   restore::Runner runner = TRY(restore::NewRunner({.Store = store, .DataDir = data_dir}));
//   artifactsync::HTTPClient cloud = artifactsync::NewHTTPClient(endpoint, token);
//   restore::ApplyOutcome out = runner.Apply(ctx, &cloud, manifest);
//   report(out.Result);             // counts and failed items, also on failure
//   if (!out.Err) ... out.Err.error() ...
//
// Apply stages every source-backed artifact (a resumable, checksum-verified
// download into the data directory, reusing files already verified), groups
// the staged artifacts by agent session, joins the segments of a growing
// transcript, unpacks a tar projection, and re-imports each group through
// the importer with provenance metadata; every staged artifact is then
// recorded as an archive artifact whose copy is the verified file itself,
// so that each artifact's bytes are stored once. Normalized-only
// entries are only counted (RestoreLegacySessions, legacy_sessions.h, applies
// them from the session snapshot).
//
// What the runner remembers between runs lives in the archive (one
// restore-manifest row, one staging row per artifact version) and in the data
// directory:
//   restore-staging/artifacts/<h>.part   a download in progress
//   restored-source-artifacts/<a>-g<n><ext>  a verified artifact version,
//                                        kept as a cache for later restores
//                                        and, once applied, as the
//                                        artifact's preserved raw copy
//   restored-source-artifacts/session-<k><ext>  a session's restored copy
//                                        (what reprocess reads); for a
//                                        session of one artifact, a second
//                                        link to its verified file
//   restore-staging/<m>/                 per-manifest scratch space (joined
//                                        segments, unpacked archives, the
//                                        parsers' copies), removed when its
//                                        run ends, or by the next run when
//                                        its process was killed
// Files there are replaced by a rename, never rewritten in place, so that
// two names of one file never change each other's bytes.
// Every name there is derived from ids through safeID; nothing from a
// manifest or a downloaded archive is written outside the data directory.
//
// Failures are recorded as short codes (restore_errors.h), never messages.
//
// Thread safety: a Runner is used by one caller at a time; it starts no
// threads. Several runs (threads or processes) may restore into one archive
// at once: they share part and durable files of one artifact version by
// name, and one run at a time stages a version, under a lock file beside
// its part file (restore-staging/artifacts/<h>.lock), the others waiting
// and then reusing the verified file whole; one run at a time applies its
// groups (restore-staging/locks/apply.lock), so that a session restored by
// one is found applied, and not counted again, by the other; the store
// serialises the row writes, and the clean-up keeps every file that another
// restore still names or is staging.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifactsync/client/restore_download.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/lock.h"
#include "core/base/time.h"
#include "core/blobstore/blobstore.h"
#include "core/restore/legacy_sessions.h"
#include "core/restore/native.h"
#include "core/restore/records.h"
#include "core/restore/restore_errors.h"
#include "core/restore/selection.h"
#include "core/schema/schema.h"
#include "core/store/cloudledger/restore_state.h"
#include "core/store/sqlite/store.h"

namespace strovia::restore {

using Downloader = artifactsync::restore::Downloader;
using DownloadRefresher = artifactsync::restore::DownloadRefresher;
using DownloadWriter = artifactsync::restore::DownloadWriter;
using HTTPDownloader = artifactsync::restore::HTTPDownloader;

inline constexpr int64_t kDefaultMaxArtifactBytes = 536870912;  // 512 MiB
inline constexpr int64_t kDefaultMaxStagingBytes = 1073741824;  // 1 GiB

inline constexpr std::string_view kConflictReject = "reject";
inline constexpr std::string_view kConflictReplace = "replace";
inline constexpr std::string_view kParserReparseCurrent = "reparse_current";
inline constexpr std::string_view kParserRequireManifest = "require_manifest";

// States of a restore-manifest row.
inline constexpr std::string_view kManifestRunning = "running";
inline constexpr std::string_view kManifestFailed = "failed";
inline constexpr std::string_view kManifestCompleted = "completed";
inline constexpr std::string_view kManifestPartial = "partial";
// Left "running" by a process that is gone: set by the next restore.
inline constexpr std::string_view kManifestInterrupted = "interrupted";

// States of a restore-staging row.
inline constexpr std::string_view kStagingDownloading = "downloading";
inline constexpr std::string_view kStagingInterrupted = "interrupted";
inline constexpr std::string_view kStagingChecksumFailed = "checksum_failed";
inline constexpr std::string_view kStagingVerified = "verified";
inline constexpr std::string_view kStagingApplied = "applied";
inline constexpr std::string_view kStagingConflict = "conflict";
inline constexpr std::string_view kStagingFailed = "failed";

struct Options {
  sqlite::Store* Store = nullptr;  // required; not owned
  std::string DataDir{};           // required (not blank); used as given
  // Largest artifact accepted; <= 0 means kDefaultMaxArtifactBytes.
  int64_t MaxArtifactBytes = 0;
  // Largest total one manifest may stage, and the bound of one assembly or
  // extraction; <= 0 means kDefaultMaxStagingBytes.
  int64_t MaxStagingBytes = 0;
  // Keep going when items fail (the manifest scope's allowPartial also
  // turns this on).
  bool AllowPartial = false;
  // "reject" (empty means "reject") or "replace", exactly.
  std::string ConflictPolicy{};
  // "reparse_current" (empty means it) or "require_manifest", exactly.
  std::string ParserVersionPolicy{};
  // Every time the runner writes; absent means the system clock in UTC.
  std::function<base::Time()> Now{};
  // Leave the staging rows and the scratch directory after a successful run.
  bool KeepStagingOnSuccess = false;
  // The cloud's record of a session. A memory or Codex file does not hold
  // all its session showed on the machine that made it (a heading-less
  // memory's title and its project, a Codex thread's title); where the
  // record holds them, the restored session takes them, at one read per
  // session and run. Absent, or a failed read: the file's own.
  SnapshotFetcher Snapshots{};
  // Where a selection (artifact ids, an activity window) begins after a
  // session's first byte, or skips a generation between two it took, the
  // generations it continues are brought from here and restored with it.
  // Absent, or a failed fetch: the session is not restored from its middle,
  // and the run names the generation it lacks ("generation_missing").
  EarlierGenerationsFetcher EarlierGenerations{};
};

// A staged or verified file and its size.
struct StagedFile {
  std::string Path{};
  int64_t Size = 0;
  bool Fetched = false;  // bytes of it came from the cloud in this call
  friend bool operator==(const StagedFile&, const StagedFile&) = default;
};

// The staging lock of one artifact version. Its file exists only while a
// run holds it: the holder removes it before letting go, and a run that
// finds the file it locked gone or replaced takes the lock anew. So no lock
// file stays behind a finished run.
class StagingLock {
 public:
  StagingLock() = default;
  explicit StagingLock(base::FileLock lock) : lock_(std::move(lock)) {}
  StagingLock(StagingLock&&) noexcept = default;
  StagingLock& operator=(StagingLock&&) noexcept = delete;
  ~StagingLock();
  bool Held() const { return lock_.has_value() && lock_->Held(); }

 private:
  std::optional<base::FileLock> lock_;
};

// What to parse for a group, and a directory to remove afterwards ("" for
// none).
struct ParserPath {
  std::string Path{};
  std::string RemoveDir{};
};

// What Apply did, together with its error (Ok when the run succeeded).
struct ApplyOutcome {
  restore::Result Result{};
  base::Status Err{};
};

class Runner {
 public:
  // Applies the manifest: checks, counting, staging, then the groups in key
  // order; records the outcome in the restore-manifest row and, unless
  // KeepStagingOnSuccess, cleans up the staging area.
  // While it runs it holds the manifest's lock (restore-staging/locks/), so
  // that another process can tell a live restore from one whose process is
  // gone: before its own row is written, every other manifest left
  // "running" whose lock nobody holds is marked "interrupted" (code
  // "interrupted") and its scratch directory removed. Once the run has
  // reached its outcome (and cleaned its own staging), the staging rows,
  // unshared files and scratch directories of "failed" and "interrupted"
  // manifests go too: the finished restore has taken their place. The same
  // manifest already being applied by another process fails with "restore
  // <id>: already running". Without partial restore the first failure ends
  // the run; a gap in a session's generations is such a failure. A
  // selection that names ids the manifest lacks fails with "restore <id>:
  // not_in_backup" (without partial restore) before anything is written,
  // and with ErrNothingSelected when it matches nothing at all. The result
  // is empty when the downloader or the manifest id is
  // missing ("restore downloader is required", "restore manifest id is
  // required"), carries only the manifest id when the manifest has expired
  // ("restore <id>: manifest_expired"), and otherwise every count gathered
  // up to the end.
  // A cancelled context ends the run between two groups with its error.
  ApplyOutcome Apply(const base::Context& ctx, Downloader* downloader, const Manifest& manifest);

  // Writes one Codex transcript back to its path inside its source root
  // (native.h). Errors before any row is written: "restore runner is
  // required", "restore downloader is required", "restore manifest id is
  // required", "restore <id>: manifest_expired", the target, destination and
  // manifest checks, and the limits ("restore <id>: artifact_limit",
  // "restore <id>: staging_limit"). From then on a failure of staging,
  // assembly, verification or writing marks the manifest "failed" and is
  // returned as it is. Once the file is linked into place the call succeeds;
  // bookkeeping that did not finish only sets CleanupPending. After full
  // success no row and no durable copy of the restore remains (unless
  // another restore names the copy).
  NativeOutcome RestoreNative(const base::Context& ctx, Downloader* downloader,
                              const Manifest& manifest, const NativeRestoreTarget& target);

  // cleanupStaging of the restore, then, with `delete_state`, deletion of
  // its restore-manifest row and staging rows.
  base::Status Cleanup(const base::Context& ctx, std::string_view restore_id, bool delete_state);

  const Options& options() const { return options_; }

  // ---- the steps of Apply, also used by native restore ----

  // Downloads (or reuses) one artifact version and verifies it; returns the
  // durable file. Failures: "artifact_missing", "path_scope",
  // "staging_unavailable", "download_unavailable", "download_expired",
  // "size_mismatch", ErrRestoreChecksumMismatch, or the store's error.
  base::Result<StagedFile> stageEntry(const base::Context& ctx, const Entry& entry,
                                      Downloader* downloader, const Manifest& manifest);
  // The staged file of an entry as its row names it: "artifact_missing"
  // without an artifact, the "path_scope" error for a path outside the data
  // directory, "staging_missing" for anything else that is not there.
  // Read through `read` (a group's transaction, inside it), else on the
  // store.
  base::Result<StagedFile> stagedPath(const base::Context& ctx, std::string_view manifest_id,
                                      const Entry& entry, sqlite::Reader read);
  base::Result<StagedFile> stagedPath(const base::Context& ctx, std::string_view manifest_id,
                                      const Entry& entry) {
    return stagedPath(ctx, manifest_id, entry, *options_.Store);
  }
  // Writes the entry's staging row in `state` with `code` in `tx`; nothing
  // for an entry without an artifact.
  base::Status markEntry(sqlite::Tx& tx, const base::Context& ctx, std::string_view manifest_id,
                         const Entry& entry, std::string_view state, std::string_view code);
  // The rows of markEntry for each entry, committed together.
  base::Status markEntries(const base::Context& ctx, std::string_view manifest_id,
                           const std::vector<Entry>& entries, std::string_view state,
                           std::string_view code);
  // Writes the manifest row in state "failed" with `code`.
  base::Status markManifestFailed(const base::Context& ctx, std::string_view code,
                                  const Manifest& manifest);
  // Joins the entries' staged files, in the order given, into one file in
  // the manifest's scratch directory and returns its path. Failures:
  // "staging_unavailable", "staging_missing", "staging_limit", "path_scope".
  // The file is always made anew, never written through a name that is
  // already there.
  base::Result<std::string> assemble(const base::Context& ctx, std::string_view manifest_id,
                                     std::string_view key, const std::vector<Entry>& entries);
  // The file assemble would make of the entry alone, as a second link to its
  // staged file, so that its bytes stay on disk once; where the file system
  // cannot link, assemble's copy. Failures: those of assemble.
  // A file of the first `from` bytes of `held` (a restored copy the archive
  // holds) followed by all of `rest`, in the manifest's scratch directory.
  // Failures: those of assemble; "staging_missing" when `held` is shorter.
  base::Result<std::string> joinHeld(std::string_view manifest_id, std::string_view key,
                                     const std::string& held, int64_t from,
                                     const std::string& rest);
  base::Result<std::string> linkStaged(const base::Context& ctx, std::string_view manifest_id,
                                       std::string_view key, const Entry& entry);
  // The file to parse for an entry staged at `path`: the path itself, or for
  // a tar ("application/x-tar") the first member, in name order, whose name
  // ends with "messages.json" or "api_conversation_history.json" once the
  // archive is unpacked into the scratch directory.
  // Every member's name, type and size is checked before anything is
  // written: a member that is not a regular file or directory, or whose name
  // is absolute, holds "..", a control character or too many bytes, refuses
  // the whole archive, and a refused archive leaves nothing behind. Only
  // regular files are written, only inside the extraction directory; the
  // directory is named by safeID of the artifact id, whatever the id holds.
  // Failures: "staging_unavailable", "staging_missing",
  // "staging_limit", "source_archive_invalid", "parser_unsupported",
  // "path_scope".
  base::Result<ParserPath> prepareParserPath(const base::Context& ctx, std::string_view manifest_id,
                                             const Entry& entry, std::string_view path);
  // Applies one group of staged entries (sorted by generation) under the
  // conflict and parser-version policies, and adds to the result's counts.
  base::Status applyGroup(const base::Context& ctx, std::string_view key,
                          const std::vector<Entry>& entries, restore::Result& result,
                          const Manifest& manifest);
  // Removes the restore's staging files that no other restore names, its
  // scratch directory, and its staging rows. Durable files are never removed.
  base::Status cleanupStaging(const base::Context& ctx, std::string_view restore_id);

 private:
  friend base::Result<Runner> NewRunner(Options options);
  explicit Runner(Options options) : options_(std::move(options)) {}

  base::Time now() const { return options_.Now(); }
  std::string dataPath(std::string_view name) const;
  std::string scratchDir(std::string_view manifest_id) const;
  // restore-staging/<m>/assembled-<safeID(key)><ext of the last entry>.
  std::string assembledPath(std::string_view manifest_id, std::string_view key,
                            const std::vector<Entry>& entries) const;
  base::Result<std::string> durablePath(const Artifact& artifact) const;
  // The lock that one run holds while it stages an artifact version (its
  // part file and the promotion to the durable file); lockArtifact waits
  // for it while the context lasts.
  std::string artifactLockPath(std::string_view artifact_id, uint64_t generation,
                               std::string_view checksum) const;
  base::Result<StagingLock> lockArtifact(const base::Context& ctx, const Artifact& artifact) const;
  // The lock of a version that no run is staging: an empty one when there
  // is no lock file; fails (ErrLocked) while a run holds it. Makes no file.
  base::Result<StagingLock> lockIdleArtifact(std::string_view artifact_id, uint64_t generation,
                                             std::string_view checksum) const;
  base::Result<StagedFile> promoteVerified(const Artifact& artifact, const std::string& part,
                                           sqlite::RestoreStagingState row);
  // Writes the manifest row. The run's cause note (causeNotePath) follows
  // it: made with the row "running", removed once a final state is
  // written, and filled in with "failed" and the code when the archive
  // refuses a final state.
  base::Status writeManifestRow(const Manifest& manifest, std::string_view state,
                                std::string_view code);
  base::Status upsertManifestRow(const Manifest& manifest, std::string_view state,
                                 std::string_view code);
  void noteCause(std::string_view manifest_id, std::string_view state, std::string_view code) const;
  void dropCause(std::string_view manifest_id) const;
  std::string manifestLockPath(std::string_view manifest_id) const;
  // The lock one run holds while it applies its groups; waits for it while
  // the context lasts ("staging_unavailable" when it cannot be taken).
  base::Result<base::FileLock> lockApply(const base::Context& ctx) const;
  // Marks "interrupted" the manifests left "running" that no process holds,
  // and removes their scratch directories (what their groups had copied
  // out, whose run will never remove it). Best effort: what fails stays as
  // it is, for the next restore.
  void recoverInterrupted(std::string_view current);
  // Cleans the staging of "failed" and "interrupted" manifests. Best effort.
  void sweepSuperseded(const base::Context& ctx, std::string_view current);
  base::Result<std::vector<Entry>> nativeManifestEntries(const NativeRestoreTarget& target,
                                                         const Manifest& manifest) const;
  base::Result<std::string> nativeStagedSource(const base::Context& ctx,
                                               std::string_view manifest_id,
                                               const std::vector<Entry>& entries);
  base::Status materializeNativeFile(const std::string& staged_path,
                                     const NativeRestoreTarget& target);
  base::Status cleanupNativeRestore(const base::Context& ctx, std::string_view manifest_id);
  // The preserved copy of an applied artifact: its verified durable file
  // (restored-source-artifacts/), which is kept for as long as an archive
  // artifact names it. "staging_missing" when the staged file is not that
  // file; ErrRestoreChecksumMismatch when it no longer verifies.
  base::Result<blobstore::Blob> preservedCopy(const StagedFile& staged,
                                              const Artifact& artifact) const;
  // Stages the generations that the groups of a selection continue and
  // that the manifest lacks (EarlierGenerations), adding them to `staged`.
  // Best effort: what cannot be brought leaves a gap the group names.
  void bringEarlierGenerations(const base::Context& ctx, Downloader* downloader,
                               const Manifest& manifest, std::vector<Entry>& staged,
                               restore::Result& result);
  base::Status preserveGroup(const base::Context& ctx, sqlite::Tx& tx, std::string_view manifest_id,
                             const std::vector<Entry>& entries, const std::string& session_id,
                             restore::Result& result);

  Options options_;
  // The sessions Apply counted in this run: one session restored from the
  // copies of several machines is counted once.
  std::set<std::string> sessionsCounted_{};
  // The session ids of this run's groups by their lower-case spelling.
  std::map<std::string, std::string> sessionSpellings_{};
  // The sessions whose cloud record this run has read.
  std::set<std::string> recordsRead_{};
};

// The newest restore of the archive when it stopped before its end: it
// failed, was found interrupted, or was left "running" by a process that is
// gone (nobody holds its lock). Empty when the newest one finished, is
// still running, or there is none. Reads only; takes no lock that it has to
// make.
base::Result<std::optional<sqlite::RestoreManifestState>> StoppedRestore(sqlite::Store& store,
                                                                         std::string_view data_dir);

// Where a run notes what stopped it when the archive cannot take it
// (restore-staging/locks/<safeID(manifest id)>.stopped), and the code a
// note holds: set only for a run that failed and could not record it.
std::string causeNotePath(std::string_view data_dir, std::string_view manifest_id);
std::optional<std::string> readStoppedCause(std::string_view data_dir,
                                            std::string_view manifest_id);

// Checks the options ("restore store is required", "restore data directory
// is required", "restore conflict policy is invalid", "restore parser
// version policy is invalid"), creates the data directory ("create restore
// data directory: %w") and below it restore-staging and
// restored-source-artifacts ("create restore data area: %w"), and
// fills the defaults.
base::Result<Runner> NewRunner(Options options);

}  // namespace strovia::restore
