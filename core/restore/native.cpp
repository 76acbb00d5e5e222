// Native restore of a Codex transcript into its own directory.
#include "core/restore/native.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/restore/runner.h"
#include "core/restore/staging_files.h"
#include "core/store/cloudledger/restore_state.h"
#include "core/store/tables/artifacts.h"

namespace strovia::restore {

namespace fp = base::filepath;

namespace {

constexpr const char* kNativeSourceKey = "native-source";

base::Error Code(const char* code) { return codeError(code); }

// The path with every symbolic link resolved; it must exist.
base::Result<std::string> Resolve(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return base::Fail(base::ErrnoError("realpath", path, errno));
  return std::string(resolved.get());
}

// Case and surrounding spaces are ignored. A mode that is neither "complete" nor "segment"
// satisfies neither helper, and validateNativeLineage then refuses the entry.
bool IsComplete(const Artifact& a) {
  return base::EqualFold(base::TrimSpace(a.Coverage.Mode), "complete");
}
bool IsSegment(const Artifact& a) {
  return base::EqualFold(base::TrimSpace(a.Coverage.Mode), "segment");
}

// The extension from the last "." after the last "/".
std::string_view PathExtension(std::string_view path) {
  // Cutting at the slash first keeps a dot in a directory name out of it: "/a.b/c" has no
  // extension, while "/a.b/c.jsonl" has ".jsonl".
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// Accepts either one complete artifact of exactly `size` bytes or a chain of segments that adds up
// to it. Entries must hold an artifact and come in ascending generation. For size 100, generation
// 1 with parent 0 and 60 bytes, then generation 2 with parent 1 and 40 bytes, passes; a missing
// middle generation breaks the parent link.
base::Status validateNativeLineage(const std::vector<Entry>& entries, int64_t size) {
  if (entries.empty()) return base::Fail(ErrRestoreUnavailable);
  const base::Error invalid = Code(kCodeNativeManifestLineageInvalid);
  // The last entry has the highest generation. If it is complete, nothing may stand beside it; a
  // complete entry earlier in a chain fails the segment test below.
  if (IsComplete(*entries.back().Artifact)) {
    if (entries.size() != 1 || entries.back().Artifact->ByteLength != size)
      return base::Fail(invalid);
    return base::Ok();
  }
  int64_t total = 0;
  // Starting at 0 requires the first segment to name no parent, so a chain cannot begin in the
  // middle.
  uint64_t previous = 0;
  for (const Entry& e : entries) {
    const Artifact& a = *e.Artifact;
    if (!IsSegment(a) || a.ParentGeneration != previous) return base::Fail(invalid);
    // Lengths were checked to be non-negative; the sum cannot wrap below size.
    if (a.ByteLength > size - total) return base::Fail(invalid);
    total += a.ByteLength;
    previous = a.Generation;
  }
  // The loop refuses only a sum that is too large; this catches one that falls short, such as a
  // chain whose tail is absent.
  if (total != size) return base::Fail(invalid);
  return base::Ok();
}

// Flushes a directory's entries; failures are ignored: the link is made
// either way and the flush only narrows the window of a power loss.
void syncDirectory(int dir_fd) { (void)::fsync(dir_fd); }

// A name "." + base + ".strovia-restore-" + random, created exclusively in
// the directory, never through a link.
base::Result<std::pair<base::UniqueFd, std::string>> CreateTemporary(int dir_fd,
                                                                     std::string_view base_name) {
  // Only a name that is already taken leads to another try with new random bytes, at most 16 in
  // all; any other error is returned at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char bytes[8];
    TRY(base::SecureRandom(bytes, sizeof bytes));
    std::string name =
        "." + std::string(base_name) + ".strovia-restore-" +
        base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // Mode 0600 keeps the transcript private while it is being written; the wanted mode is set
    // later on the open descriptor.
    base::UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return std::pair{std::move(fd), std::move(name)};
    if (errno != EEXIST) return base::Fail(base::ErrnoError("create", name, errno));
  }
  return base::Fail(base::NewError("no free temporary name"));
}

}  // namespace

// Trims the ids, drops empty ones and returns the rest sorted and without duplicates: {" b", "a",
// "b", ""} becomes {"a", "b"}. nativeManifestEntries relies on the order for its binary search and
// on the uniqueness for its count.
std::vector<std::string> normalizeNativeIDs(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const std::string& id : ids) {
    std::string_view t = base::TrimSpace(id);
    if (!t.empty()) out.emplace(t);
  }
  return {out.begin(), out.end()};
}

// Missing or negative values are reported as an invalid target before the type and extension are
// looked at, so "unsupported" is said only of a target that is otherwise filled in. A size of 0
// bytes is allowed.
base::Status validateNativeTarget(const NativeRestoreTarget& t) {
  if (base::TrimSpace(t.SessionID).empty() || base::TrimSpace(t.SourceRoot).empty() ||
      base::TrimSpace(t.SourcePath).empty() || t.SourceBytes < 0 ||
      base::TrimSpace(t.SourceChecksum).empty() || normalizeNativeIDs(t.ArtifactIDs).empty())
    return base::Fail(Code(kCodeNativeTargetInvalid));
  if (!base::EqualFold(base::TrimSpace(t.SourceType), "codex") ||
      !base::EqualFold(PathExtension(t.SourcePath), ".jsonl"))
    return base::Fail(Code(kCodeNativeTargetUnsupported));
  return base::Ok();
}

// Succeeds only when the path lies inside the root, its directory exists and still lies inside
// after links are resolved, and nothing has the final name yet. It creates nothing, so the
// directory must be there beforehand. RestoreNative calls it before any download, and
// materializeNativeFile again before the copy and before the link.
base::Status validateNativeDestination(std::string_view root, std::string_view path) {
  const base::Error unsafe = Code(kCodeNativeTargetUnsafe);
  auto abs_root = fp::Abs(root);
  auto abs_path = fp::Abs(path);
  if (!abs_root || !abs_path || !ensureWithin(*abs_root, *abs_path)) return base::Fail(unsafe);
  auto resolved_root = Resolve(*abs_root);
  if (!resolved_root) return base::Fail(unsafe);
  auto root_info = base::Stat(*resolved_root);
  if (!root_info || !root_info->IsDir()) return base::Fail(unsafe);
  // A directory reached through a link that leaves the root is refused.
  auto resolved_dir = Resolve(fp::Dir(*abs_path));
  if (!resolved_dir || !ensureWithin(*resolved_root, *resolved_dir)) return base::Fail(unsafe);
  auto dir_info = base::Stat(*resolved_dir);
  if (!dir_info || !dir_info->IsDir()) return base::Fail(unsafe);
  // Lstat does not follow a link, so even a dangling link at the destination counts as a conflict.
  // Only "does not exist" lets the path through; another error, such as a denied lookup, is
  // refused as unsafe.
  auto at = base::Lstat(*abs_path);
  if (at) return base::Fail(ErrRestoreConflict);
  if (!base::Is(at.error(), base::ErrNotExist)) return base::Fail(unsafe);
  return base::Ok();
}

// Picks the source-backed entries for the target, checks that they are exactly the requested
// artifacts and returns them in generation order, once their lineage covers the target's size.
base::Result<std::vector<Entry>> Runner::nativeManifestEntries(const NativeRestoreTarget& target,
                                                               const Manifest& manifest) const {
  const std::vector<std::string> ids = normalizeNativeIDs(target.ArtifactIDs);
  const std::string_view type = base::TrimSpace(target.SourceType);
  // Each entry with its generation beside it: the sort compares plain
  // numbers instead of reaching into the optional artifact, which every
  // entry is known (but not to the compiler) to hold.
  std::vector<std::pair<uint64_t, Entry>> taken;
  std::set<std::string> seen_ids;
  std::set<uint64_t> seen_generations;
  for (const Entry& e : manifest.Entries) {
    // Entries of another kind are ignored, but a source-backed one outside the target's ids,
    // session or type fails the whole manifest below.
    if (e.Classification != kSourceBacked || !e.Artifact) continue;
    const Artifact& a = *e.Artifact;
    if (!std::binary_search(ids.begin(), ids.end(), a.ArtifactID) ||
        a.SessionID != target.SessionID || !base::EqualFold(a.SourceType, type))
      return base::Fail(Code(kCodeNativeManifestScopeMismatch));
    // The two insertions double as tests for duplicates. A repeated generation would leave the
    // order of the segments undecided, and generation 0 is kept free to mean "no parent".
    if (a.Generation == 0 || a.ByteLength < 0 || base::TrimSpace(a.Checksum).empty() ||
        !seen_ids.insert(a.ArtifactID).second || !seen_generations.insert(a.Generation).second)
      return base::Fail(Code(kCodeNativeManifestInvalid));
    taken.emplace_back(a.Generation, e);
  }
  // Every id taken is distinct and among the requested ones, so a smaller count means that one is
  // missing: ids {a, b} with only a taken gives 1 < 2.
  if (taken.size() < ids.size()) return base::Fail(ErrRestoreUnavailable);
  std::stable_sort(taken.begin(), taken.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> sorted;
  sorted.reserve(taken.size());
  for (auto& entry : taken) sorted.push_back(std::move(entry.second));
  TRY(validateNativeLineage(sorted, target.SourceBytes));
  return sorted;
}

// A single complete artifact is used straight from its staged file. Segments, even a lone one, go
// through assemble in the order given, which nativeManifestEntries has made the generation order.
base::Result<std::string> Runner::nativeStagedSource(const base::Context& ctx,
                                                     std::string_view manifest_id,
                                                     const std::vector<Entry>& entries) {
  if (entries.size() == 1 && IsComplete(*entries.front().Artifact)) {
    StagedFile staged = TRY(stagedPath(ctx, manifest_id, entries.front()));
    return staged.Path;
  }
  return assemble(ctx, manifest_id, kNativeSourceKey, entries);
}

// Copies the staged source to a temporary file in the destination's own directory, verifies that
// copy and only then links it to the final name. A reader therefore never finds a partial
// transcript there, and a file that already exists is not replaced.
base::Status Runner::materializeNativeFile(const std::string& staged_path,
                                           const NativeRestoreTarget& target) {
  TRY(validateNativeDestination(target.SourceRoot, target.SourcePath));
  const base::Error unavailable = Code(kCodeNativeTargetUnavailable);
  const std::string dest = TRY(fp::Abs(target.SourcePath));
  const std::string base_name = fp::Base(dest);

  base::UniqueFd in(::open(staged_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return base::Fail(codeError(kCodeStagingMissing, base::ErrnoError("open", staged_path, errno)));

  // Every step below works on the directory that was just proven to lie
  // inside the root, not on a path that could be re-pointed meanwhile.
  auto resolved_dir = Resolve(fp::Dir(dest));
  if (!resolved_dir) return base::Fail(Code(kCodeNativeTargetUnsafe));
  // O_NOFOLLOW makes the open fail if the last element has become a link since it was resolved.
  // From here the descriptor stays on this directory even if its path is renamed.
  base::UniqueFd dir(
      ::open(resolved_dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid())
    return base::Fail(
        codeError(kCodeNativeTargetUnavailable, base::ErrnoError("open", *resolved_dir, errno)));

  auto created = CreateTemporary(dir.get(), base_name);
  if (!created) return base::Fail(codeError(kCodeNativeTargetUnavailable, created.error()));
  base::UniqueFd tmp = std::move(created->first);
  const std::string tmp_name = std::move(created->second);
  const std::string tmp_path = fp::Join(*resolved_dir, tmp_name);
  // Removes the temporary name on every return from here on. It is declared after `dir` and
  // `tmp_name`, so it is destroyed before them and both are still usable. After a success the name
  // is already gone and this second removal fails harmlessly.
  struct RemoveTemporary {
    int dir_fd;
    const std::string& name;
    ~RemoveTemporary() { (void)::unlinkat(dir_fd, name.c_str(), 0); }
  } remove_temporary{dir.get(), tmp_name};

  // Only the permission bits are kept, so 0100644 gives 0644 and a set-user-ID bit is dropped. A
  // mode without any of them falls back to 0600. Unlike the mode given at creation, fchmod is not
  // reduced by the umask.
  const mode_t mode =
      (target.SourceMode & 0777) != 0 ? static_cast<mode_t>(target.SourceMode & 0777) : 0600;
  if (::fchmod(tmp.get(), mode) != 0) return base::Fail(unavailable);

  // One byte past the size shows a staged source longer than the record.
  const int64_t limit = target.SourceBytes < std::numeric_limits<int64_t>::max()
                            ? target.SourceBytes + 1
                            : target.SourceBytes;
  std::vector<char> buf(1 << 17);
  int64_t copied = 0;
  // With SourceBytes 10 the limit is 11: a staged file of 12 bytes stops at 11 and one of 9 ends
  // at 9, and both fail the comparison after the loop.
  while (copied < limit) {
    ssize_t n = ::read(in.get(), buf.data(),
                       static_cast<size_t>(std::min<int64_t>(limit - copied, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(unavailable);
    }
    if (n == 0) break;
    if (!base::WriteAll(tmp.get(), std::string_view(buf.data(), static_cast<size_t>(n)), tmp_path))
      return base::Fail(unavailable);
    copied += n;
  }
  if (copied != target.SourceBytes) return base::Fail(unavailable);
  // The contents are flushed before the final name exists, so a crash after the link does not
  // leave that name on data that was never written out.
  if (!base::SyncFd(tmp.get(), tmp_path)) return base::Fail(unavailable);
  // Release gives up ownership first, so the destructor cannot close the same descriptor number a
  // second time. An interrupted close is accepted, as the data is already flushed, and is not
  // retried because the descriptor may be gone.
  if (::close(tmp.Release()) != 0 && errno != EINTR) return base::Fail(unavailable);

  // Reads the finished copy back. RestoreNative has verified the staged source, but that says
  // nothing about what was written here or about a change during the copy.
  if (!verifyFile(tmp_path, target.SourceBytes, target.SourceChecksum))
    return base::Fail(ErrRestoreChecksumMismatch);

  // The copy can take a while, so the destination is checked again for a file that appeared or a
  // directory that was re-pointed.
  TRY(validateNativeDestination(target.SourceRoot, target.SourcePath));
  int linked;
  do {
    // linkat fails when the name exists, where a rename would replace the file. That closes the
    // gap between the check above and this call.
    linked = ::linkat(dir.get(), tmp_name.c_str(), dir.get(), base_name.c_str(), 0);
  } while (linked != 0 && errno == EINTR);
  if (linked != 0) {
    // Saved because fstatat may overwrite errno, and the error below has to report why the link
    // failed.
    const int link_errno = errno;
    struct stat st {};
    if (::fstatat(dir.get(), base_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return base::Fail(ErrRestoreConflict);
    return base::Fail(
        codeError(kCodeNativeTargetUnavailable, base::ErrnoError("link", dest, link_errno)));
  }
  (void)::unlinkat(dir.get(), tmp_name.c_str(), 0);
  // Comes after the temporary name is removed, so one flush covers both the new name and the
  // removal.
  syncDirectory(dir.get());
  return base::Ok();
}

// Removes the durable files staged for this manifest that nothing else needs, then hands the rest
// to Cleanup. The first error ends it, and RestoreNative then reports the cleanup as pending.
base::Status Runner::cleanupNativeRestore(const base::Context& ctx, std::string_view manifest_id) {
  sqlite::Store& store = *options_.Store;
  const std::string id(manifest_id);
  const std::string durable_root = dataPath(kRestoredArtifactsDirName);
  const std::vector<sqlite::RestoreStagingState> rows =
      TRY(sqlite::ListRestoreStagingStates(store, id));
  // A durable file is also the preserved copy of an artifact that a restore
  // into the archive applied: the archive's record of it keeps it.
  std::set<std::string> preserved;
  for (const std::string& path : TRY(sqlite::ListReferencedBlobPaths(store))) {
    // Both sides are made absolute before they are compared, so one file written in two ways is
    // still recognised as preserved.
    if (auto abs = fp::Abs(path)) preserved.insert(*abs);
  }
  for (const sqlite::RestoreStagingState& row : rows) {
    // Only paths under the durable root are deleted by this loop; a row without a path or with one
    // elsewhere is passed over.
    if (row.Path.empty() || !ensureWithin(durable_root, row.Path)) continue;
    if (TRY(sqlite::RestoreStagingPathInUse(store, id, row.Path))) continue;
    if (auto abs = fp::Abs(row.Path); abs && preserved.contains(*abs)) continue;
    // A file that is already gone counts as removed, so a cleanup that stopped halfway can be run
    // again.
    if (auto st = base::Remove(row.Path); !st && !base::Is(st.error(), base::ErrNotExist))
      return base::Fail(base::Wrap(st.error(), "cleanup native restore artifact"));
  }
  return Cleanup(ctx, manifest_id, true);
}

// Checks the request, the target and the manifest before it records anything, then stages the
// entries, verifies the joined source and puts it in place. Until the manifest row is written a
// failure leaves no state behind; after that it is recorded through `failed`; once the file is
// linked, trouble only sets CleanupPending.
NativeOutcome Runner::RestoreNative(const base::Context& ctx, Downloader* downloader,
                                    const Manifest& manifest, const NativeRestoreTarget& target) {
  NativeOutcome out;
  NativeRestoreResult& result = out.Result;
  result.ManifestID = manifest.ManifestID;
  result.SessionID = target.SessionID;
  result.Path = target.SourcePath;
  // Moves `out` away, so each use has to return at once. The result keeps the manifest id, session
  // id and path set above, also on failure.
  auto fail = [&out](base::Error err) -> NativeOutcome {
    out.Err = base::Fail(std::move(err));
    return std::move(out);
  };
  if (options_.Store == nullptr) return fail(base::NewError("restore runner is required"));
  if (downloader == nullptr) return fail(base::NewError("restore downloader is required"));
  if (base::TrimSpace(manifest.ManifestID).empty())
    return fail(base::NewError("restore manifest id is required"));
  const std::string& manifest_id = manifest.ManifestID;
  // A zero expiry means the manifest does not expire. The exact moment of expiry already counts as
  // expired.
  if (!manifest.ExpiresAt.IsZero() && !now().Before(manifest.ExpiresAt))
    return fail(itemFailure(manifest_id, kCodeManifestExpired));

  if (auto st = validateNativeTarget(target); !st) return fail(st.error());
  if (auto st = validateNativeDestination(target.SourceRoot, target.SourcePath); !st)
    return fail(st.error());
  auto entries = nativeManifestEntries(target, manifest);
  if (!entries) return fail(entries.error());
  result.Artifacts = static_cast<int64_t>(entries->size());

  // All sizes are checked before the first download. Comparing with what remains avoids overflow
  // in the sum: with a limit of 100 and 70 taken, an artifact of 40 exceeds the remaining 30 and
  // is refused.
  int64_t total = 0;
  for (const Entry& e : *entries) {
    const Artifact& a = *e.Artifact;
    if (a.ByteLength < 0 || a.ByteLength > options_.MaxArtifactBytes)
      return fail(itemFailure(a.ArtifactID, kCodeArtifactLimit));
    if (a.ByteLength > options_.MaxStagingBytes - total)
      return fail(itemFailure(manifest_id, kCodeStagingLimit));
    total += a.ByteLength;
  }

  if (auto st = writeManifestRow(manifest, kManifestRunningNative, ""); !st)
    return fail(base::Wrap(st.error(), "persist native restore state"));

  // From here on every failure is recorded on the manifest, best effort: the
  // error returned says what happened.
  auto failed = [&](base::Error err, std::string code) -> NativeOutcome {
    (void)markManifestFailed(ctx, code, manifest);
    return fail(std::move(err));
  };
  for (const Entry& e : *entries) {
    auto staged = stageEntry(ctx, e, downloader, manifest);
    if (!staged) return failed(staged.error(), restoreErrorCode(staged.error()));
  }
  auto source = nativeStagedSource(ctx, manifest_id, *entries);
  if (!source) return failed(source.error(), restoreErrorCode(source.error()));
  // The joined source is compared with the target's own size and checksum before anything is
  // created in the destination directory.
  if (!verifyFile(*source, target.SourceBytes, target.SourceChecksum))
    return failed(ErrRestoreChecksumMismatch, kCodeChecksumMismatch);
  if (auto st = materializeNativeFile(*source, target); !st)
    return failed(st.error(), restoreErrorCode(st.error()));

  // The file is in place: nothing below may fail the restore.
  result.Bytes = target.SourceBytes;
  // Each step runs or is skipped by what came before: the completed row is tried even if marking
  // the entries failed, but files are cleaned up only when both writes succeeded.
  bool finished = true;
  if (!markEntries(ctx, manifest_id, *entries, kStagingAppliedNative, "")) finished = false;
  if (!writeManifestRow(manifest, kManifestCompletedNative, "")) finished = false;
  if (finished && !cleanupNativeRestore(ctx, manifest_id)) finished = false;
  if (!finished) {
    // The outcome stays a success, since the transcript is in place; the flag and the row written
    // next record that staged files may remain.
    result.CleanupPending = true;
    (void)writeManifestRow(manifest, kManifestCompletedNativeCleanupPending, "cleanup_pending");
  }
  return out;
}

}  // namespace strovia::restore
