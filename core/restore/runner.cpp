// Building a runner, and the rows and paths its steps share.
#include "core/restore/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/restore/staging_files.h"
#include "core/store/cloudledger/restore_state.h"
#include "core/store/sqlite/committer.h"

namespace strovia::restore {

namespace fp = base::filepath;

// All option checks come before the first directory is made, so refused options leave nothing on
// disk. The options are taken by value and completed here, which lets the other methods read them
// without testing for empty policies, unset limits or a missing clock.
base::Result<Runner> NewRunner(Options options) {
  if (options.Store == nullptr) return base::Fail(base::NewError("restore store is required"));
  // Trimming serves only this test; the path itself is kept with whatever spaces it has.
  if (base::TrimSpace(options.DataDir).empty())
    return base::Fail(base::NewError("restore data directory is required"));
  if (options.ConflictPolicy.empty()) options.ConflictPolicy = kConflictReject;
  if (options.ConflictPolicy != kConflictReject && options.ConflictPolicy != kConflictReplace)
    return base::Fail(base::NewError("restore conflict policy is invalid"));
  if (options.ParserVersionPolicy.empty()) options.ParserVersionPolicy = kParserReparseCurrent;
  if (options.ParserVersionPolicy != kParserReparseCurrent &&
      options.ParserVersionPolicy != kParserRequireManifest)
    return base::Fail(base::NewError("restore parser version policy is invalid"));

  if (auto st = base::MkdirAll(options.DataDir, base::kPrivateDirMode); !st)
    return base::Fail(base::Wrap(st.error(), "create restore data directory"));
  // No blobs/: a restore keeps each artifact once, as its verified file.
  for (std::string_view name : {kStagingDirName, kRestoredArtifactsDirName}) {
    if (auto st = base::MkdirAll(fp::Join(options.DataDir, name), base::kPrivateDirMode); !st)
      return base::Fail(base::Wrap(st.error(), "create restore data area"));
  }
  if (options.MaxArtifactBytes <= 0) options.MaxArtifactBytes = kDefaultMaxArtifactBytes;
  if (options.MaxStagingBytes <= 0) options.MaxStagingBytes = kDefaultMaxStagingBytes;
  // now() calls this function without a check, and calling an empty std::function throws.
  if (!options.Now) options.Now = [] { return base::Now().UTC(); };
  return Runner(std::move(options));
}

std::string Runner::dataPath(std::string_view name) const {
  return fp::Join(options_.DataDir, name);
}

// The id goes through safeID because it comes from the manifest and becomes a directory name.
std::string Runner::scratchDir(std::string_view manifest_id) const {
  return fp::Join(options_.DataDir, kStagingDirName, safeID(manifest_id));
}

// Builds the name from the id, the generation and the extension, so generations 3 and 4 of one
// artifact end in "-g3" and "-g4" plus the extension and never share a file. The directory is
// checked against the data directory, then the file against that directory, which is the narrower
// bound: a name that led into the staging area would pass the first check but not the second.
base::Result<std::string> Runner::durablePath(const Artifact& artifact) const {
  const std::string dir = dataPath(kRestoredArtifactsDirName);
  TRY(ensureWithin(options_.DataDir, dir));
  const std::string path =
      fp::Join(dir, fmt::format("{}-g{}{}", safeID(artifact.ArtifactID), artifact.Generation,
                                sourceExtension(artifact)));
  TRY(ensureWithin(dir, path));
  return path;
}

namespace {

// The cause note of a run: one line of a fixed size, so that filling it in
// overwrites bytes the file already holds and needs no new room on a disk
// that has none left.
constexpr size_t kCauseNoteSize = 80;
// These words are the on-disk format of a note: readStoppedCause compares the first word with
// "failed", so a changed spelling would make notes already written unreadable.
constexpr std::string_view kCauseRunning = "running";
constexpr std::string_view kCauseFailed = "failed";

// Pads with spaces to 79 characters and ends with a newline, 80 bytes in all. "failed
// staging_limit" is 20 characters and gets 59 spaces. A longer line would be cut at 79, but
// "failed " and a code of 64 characters, the most PlainCode accepts, take only 71.
std::string CauseLine(std::string_view state, std::string_view code) {
  std::string line = fmt::format("{} {}", state, code);
  line.resize(kCauseNoteSize - 1, ' ');
  line.push_back('\n');
  return line;
}

// A code as this system writes them: short snake_case.
bool PlainCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::string causeNotePath(std::string_view data_dir, std::string_view manifest_id) {
  return fp::Join(data_dir, kStagingDirName, "locks", safeID(manifest_id) + ".stopped");
}

// Returns a code only for a complete note in the "failed" form; a file that cannot be read, has
// another size or holds an odd code counts as no note.
std::optional<std::string> readStoppedCause(std::string_view data_dir,
                                            std::string_view manifest_id) {
  auto text = base::ReadFile(causeNotePath(data_dir, manifest_id));
  if (!text || text->size() != kCauseNoteSize) return std::nullopt;
  const std::string_view line = base::TrimSpace(*text);
  const size_t space = line.find(' ');
  // A note still in its starting form trims down to "running" without a space, so it stops here
  // and reports no cause.
  if (space == std::string_view::npos || line.substr(0, space) != kCauseFailed) return std::nullopt;
  const std::string_view code = line.substr(space + 1);
  if (!PlainCode(code)) return std::nullopt;
  return std::string(code);
}

// Works in two steps over a run: "running" creates the note at full size, and a later "failed"
// overwrites it in place. Nothing is returned, so a note that cannot be written never changes the
// outcome of the restore.
void Runner::noteCause(std::string_view manifest_id, std::string_view state,
                       std::string_view code) const {
  const std::string path = causeNotePath(options_.DataDir, manifest_id);
  if (state == kCauseRunning) {
    // Made while there is room, before any download: best effort, as
    // the note only serves doctor.
    (void)base::MkdirAll(fp::Dir(path), base::kPrivateDirMode);
    (void)base::WriteFile(path, CauseLine(state, ""));
    return;
  }
  // Only a note made at the start is filled in: never a new file here.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  // No note was made at the start, or a symbolic link stands in its place, which O_NOFOLLOW
  // refuses to open.
  if (!fd.valid()) return;
  // The new line is as long as the old one and is written from offset 0 without truncating, so no
  // remains of the "running" line are left behind it.
  const std::string line = CauseLine(state, code);
  (void)!::pwrite(fd.get(), line.data(), line.size(), 0);
}

void Runner::dropCause(std::string_view manifest_id) const {
  (void)base::Remove(causeNotePath(options_.DataDir, manifest_id));
}

// The row is written first and the note follows its result. A refused "running" row therefore
// makes no note, and a note is dropped only after the archive holds the final state.
base::Status Runner::writeManifestRow(const Manifest& manifest, std::string_view state,
                                      std::string_view code) {
  base::Status written = upsertManifestRow(manifest, state, code);
  if (written) {
    if (state == kManifestRunning)
      noteCause(manifest.ManifestID, kCauseRunning, "");
    else
      dropCause(manifest.ManifestID);
    return written;
  }
  // The archive could not take the outcome (above all a full disk): the
  // note keeps what stopped the run, for doctor and for the next restore,
  // which records it once it can.
  if (state != kManifestRunning) {
    // A failed run keeps its own code, as that is what stopped it. Otherwise the refused write is
    // the cause: a "completed" state that meets SQLITE_FULL leaves the note "failed
    // local_write_failed".
    const std::string cause = state == kManifestFailed && !code.empty()
                                  ? std::string(code)
                                  : restoreErrorCode(written.error());
    noteCause(manifest.ManifestID, kCauseFailed, cause);
  }
  // The write error is returned even when the note was filled in; the note does not stand in for
  // the row.
  return written;
}

base::Status Runner::upsertManifestRow(const Manifest& manifest, std::string_view state,
                                       std::string_view code) {
  // The scope is stored as JSON; if it cannot be encoded, the error returns before the store is
  // touched.
  std::string scope = TRY(json::Marshal(manifest.Scope));
  return sqlite::UpsertRestoreManifestState(*options_.Store,
                                            sqlite::RestoreManifestState{
                                                .ID = manifest.ManifestID,
                                                .RemoteManifestID = manifest.ManifestID,
                                                .State = std::string(state),
                                                .Scope = std::move(scope),
                                                .ErrorCode = std::string(code),
                                                .CreatedAt = manifest.CreatedAt,
                                                .UpdatedAt = now(),
                                                .ExpiresAt = manifest.ExpiresAt,
                                            });
}

// Goes through writeManifestRow rather than the upsert, so that the code reaches the cause note
// when the archive refuses the row.
base::Status Runner::markManifestFailed(const base::Context&, std::string_view code,
                                        const Manifest& manifest) {
  return writeManifestRow(manifest, kManifestFailed, code);
}

base::Result<StagedFile> Runner::stagedPath(const base::Context&, std::string_view manifest_id,
                                            const Entry& entry, sqlite::Reader read) {
  if (!entry.Artifact) return base::Fail(codeError(kCodeArtifactMissing));
  const Artifact& a = *entry.Artifact;
  auto row =
      sqlite::GetRestoreStagingState(read, std::string(manifest_id), a.ArtifactID, a.Generation);
  // A lookup that yields no row and a row with an empty path give the same code; markEntry writes
  // such empty paths.
  if (!row || row->Path.empty()) return base::Fail(codeError(kCodeStagingMissing));
  const std::string& path = row->Path;
  // The path comes from a stored row, so it is checked before the file is looked at, and its error
  // is passed on unchanged.
  TRY(ensureWithin(options_.DataDir, path));
  auto info = regularFile(path);
  if (!info) return base::Fail(codeError(kCodeStagingMissing, info.error()));
  // The size is that of the file now on disk, not the length in the row, and Fetched stays false
  // because nothing is downloaded here.
  return StagedFile{path, info->size};
}

base::Status Runner::markEntry(sqlite::Tx& tx, const base::Context& ctx,
                               std::string_view manifest_id, const Entry& entry,
                               std::string_view state, std::string_view code) {
  if (!entry.Artifact) return base::Ok();
  const Artifact& a = *entry.Artifact;
  // Looked up through the same transaction, so rows it has already written are seen. A failure
  // here is not returned: the state must be recorded even when the file is gone, and the row then
  // gets an empty path. Length and checksum are the manifest's values, not measured from the file.
  auto staged = stagedPath(ctx, manifest_id, entry, tx);
  const sqlite::RestoreStagingState row{
      .RestoreID = std::string(manifest_id),
      .ArtifactID = a.ArtifactID,
      .Generation = a.Generation,
      .Path = staged ? staged->Path : std::string(),
      .ByteLength = a.ByteLength,
      .ReceivedBytes = a.ByteLength,
      .Checksum = a.Checksum,
      .State = std::string(state),
      .ErrorCode = std::string(code),
      .UpdatedAt = now(),
  };
  return sqlite::UpsertRestoreStagingState(tx, row);
}

base::Status Runner::markEntries(const base::Context& ctx, std::string_view manifest_id,
                                 const std::vector<Entry>& entries, std::string_view state,
                                 std::string_view code) {
  return sqlite::CommitWrite(*options_.Store, "restore staging",
                             [&](sqlite::Tx& tx) -> base::Status {
                               // The first entry that fails ends the loop and hands its error to
                               // CommitWrite; entries without an artifact pass through without a
                               // row.
                               for (const Entry& e : entries)
                                 TRY(markEntry(tx, ctx, manifest_id, e, state, code));
                               return base::Ok();
                             });
}

}  // namespace strovia::restore
