// Staging one artifact version: reuse of what is already verified, resume
// of a partial download, refresh of an expired signed URL, verification and
// promotion to the durable file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/restore/runner.h"
#include "core/restore/staging_files.h"
#include "core/store/cloudledger/restore_state.h"

namespace strovia::restore {

namespace fp = base::filepath;
using artifactsync::restore::FileDownloadWriter;

namespace {

base::Error Unavailable(const base::Error& cause) {
  return codeError(kCodeStagingUnavailable, cause);
}

// How often a run waiting for an artifact version that another run is
// staging looks again.
constexpr base::Duration kArtifactLockPoll = 50 * base::kMillisecond;

std::string VersionName(std::string_view artifact_id, uint64_t generation,
                        std::string_view checksum) {
  return safeID(fmt::format("{}\x1f{}\x1f{}", artifact_id, generation, checksum));
}

// The part file of one artifact version: the same artifact, generation and
// checksum always use the same name, whatever the manifest.
std::string PartName(const Artifact& a) {
  return VersionName(a.ArtifactID, a.Generation, a.Checksum) + ".part";
}

}  // namespace

std::string Runner::artifactLockPath(std::string_view artifact_id, uint64_t generation,
                                     std::string_view checksum) const {
  return fp::Join(options_.DataDir, kStagingDirName, kStagingArtifactsDirName,
                  VersionName(artifact_id, generation, checksum) + ".lock");
}

StagingLock::~StagingLock() {
  if (!Held()) return;
  // Removed while still held: a waiter that opened this file finds it gone
  // once it gets the lock, and starts again with a new one.
  (void)base::Remove(lock_->path());
  lock_->Unlock();
}

namespace {

// Locks the file at `path` without waiting, and only the file that is
// there once the lock is taken. nullopt when there is no file and `create`
// is false; ErrLocked while another run holds it.
base::Result<std::optional<base::FileLock>> LockStagingFile(const std::string& path, bool create) {
  for (;;) {
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0),
                             base::kPrivateFileMode));
    if (!fd.valid()) {
      if (errno == ENOENT && !create) return std::optional<base::FileLock>();
      return base::Fail(base::ErrnoError("open", path, errno));
    }
    struct stat held;
    if (::fstat(fd.get(), &held) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
    base::FileLock lock =
        TRY(base::FileLock::TryLockOpen(std::move(fd), path, base::FileLock::Mode::kExclusive));
    struct stat now;
    const bool there = ::stat(path.c_str(), &now) == 0;
    if (there && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
      return std::optional<base::FileLock>(std::move(lock));
    if (!there && !create && errno == ENOENT) return std::optional<base::FileLock>();
    // The holder before removed it as it let go: lock the one there now.
  }
}

}  // namespace

base::Result<StagingLock> Runner::lockArtifact(const base::Context& ctx, const Artifact& a) const {
  const std::string path = artifactLockPath(a.ArtifactID, a.Generation, a.Checksum);
  for (;;) {
    auto lock = LockStagingFile(path, true);
    if (lock) return StagingLock(std::move(**lock));
    if (!base::Is(lock.error(), base::ErrLocked)) return base::Fail(Unavailable(lock.error()));
    // Another restore is filling this version: once it is done, its file
    // is verified and taken as it is.
    TRY(ctx.Sleep(kArtifactLockPoll));
  }
}

base::Result<StagingLock> Runner::lockIdleArtifact(std::string_view artifact_id,
                                                   uint64_t generation,
                                                   std::string_view checksum) const {
  auto lock = TRY(LockStagingFile(artifactLockPath(artifact_id, generation, checksum), false));
  if (!lock) return StagingLock();
  return StagingLock(std::move(*lock));
}

base::Result<StagedFile> Runner::stageEntry(const base::Context& ctx, const Entry& entry,
                                            Downloader* downloader, const Manifest& manifest) {
  if (!entry.Artifact || base::TrimSpace(entry.Artifact->ArtifactID).empty())
    return base::Fail(codeError(kCodeArtifactMissing));
  const Artifact& a = *entry.Artifact;
  const std::string& manifest_id = manifest.ManifestID;
  sqlite::Store& store = *options_.Store;

  const std::string staging_root = dataPath(kStagingDirName);
  TRY(ensureWithin(options_.DataDir, staging_root));
  const std::string artifacts_dir = fp::Join(staging_root, kStagingArtifactsDirName);
  TRY(ensureWithin(staging_root, artifacts_dir));
  if (auto st = base::MkdirAll(artifacts_dir, base::kPrivateDirMode); !st)
    return base::Fail(Unavailable(st.error()));
  const std::string part = fp::Join(artifacts_dir, PartName(a));
  TRY(ensureWithin(artifacts_dir, part));
  // Restores side by side share an artifact version's files by name: one
  // at a time stages it, and the others reuse what it verified.
  const StagingLock staging = TRY(lockArtifact(ctx, a));

  // The row to continue from: this manifest's own, else the newest of any
  // restore of the same version, else this manifest's row with other values.
  std::optional<sqlite::RestoreStagingState> candidate;
  std::optional<sqlite::RestoreStagingState> own = TRY(sqlite::IfFound(
      sqlite::GetRestoreStagingState(store, manifest_id, a.ArtifactID, a.Generation)));
  if (own && own->Checksum == a.Checksum && own->ByteLength == a.ByteLength) {
    candidate = own;
  } else {
    std::optional<sqlite::RestoreStagingState> other = TRY(sqlite::IfFound(
        sqlite::FindRestoreStagingState(store, a.ArtifactID, a.Generation, a.Checksum)));
    candidate = other ? other : own;
  }

  const std::string durable = TRY(durablePath(a));

  // A verified file of this or another restore.
  if (candidate && candidate->State == kStagingVerified && !candidate->Path.empty()) {
    auto info = regularFile(candidate->Path);
    if (info && verifyFile(candidate->Path, a.ByteLength, a.Checksum)) {
      if (candidate->RestoreID != manifest_id) {
        sqlite::RestoreStagingState copy = *candidate;
        copy.RestoreID = manifest_id;
        copy.UpdatedAt = now();
        TRY(sqlite::UpsertRestoreStagingState(store, copy));
      }
      return StagedFile{candidate->Path, info->size};
    }
  }

  // The durable file an earlier restore left behind.
  if (auto info = regularFile(durable); info && verifyFile(durable, a.ByteLength, a.Checksum)) {
    TRY(sqlite::UpsertRestoreStagingState(store, sqlite::RestoreStagingState{
                                                     .RestoreID = manifest_id,
                                                     .ArtifactID = a.ArtifactID,
                                                     .Generation = a.Generation,
                                                     .Path = durable,
                                                     .ByteLength = a.ByteLength,
                                                     .ReceivedBytes = info->size,
                                                     .Checksum = a.Checksum,
                                                     .State = std::string(kStagingVerified),
                                                     .ErrorCode = "",
                                                     .UpdatedAt = now(),
                                                 }));
    return StagedFile{durable, info->size};
  }

  // A partial file an earlier run kept under another name is taken over.
  if (candidate && !candidate->Path.empty() && candidate->Path != durable &&
      candidate->Path != part && ensureWithin(options_.DataDir, candidate->Path) &&
      regularFile(candidate->Path)) {
    auto at_part = base::Lstat(part);
    if (!at_part && base::Is(at_part.error(), base::ErrNotExist) &&
        ::rename(candidate->Path.c_str(), part.c_str()) != 0)
      return base::Fail(Unavailable(base::ErrnoError("rename", candidate->Path, errno)));
  }

  sqlite::RestoreStagingState row;
  if (!candidate || candidate->Path.empty() || candidate->Path == durable ||
      candidate->ByteLength != a.ByteLength || candidate->Checksum != a.Checksum) {
    row.State = std::string(kStagingDownloading);
  } else {
    row = *candidate;
  }
  row.RestoreID = manifest_id;
  row.ArtifactID = a.ArtifactID;
  row.Generation = a.Generation;
  row.Path = part;
  row.ByteLength = a.ByteLength;
  row.Checksum = a.Checksum;

  if (auto info = base::Lstat(part); info) {
    if (!info->IsRegular()) return base::Fail(codeError(kCodeStagingUnavailable));
  } else if (!base::Is(info.error(), base::ErrNotExist)) {
    return base::Fail(Unavailable(info.error()));
  }
  auto opened = FileDownloadWriter::Open(part);
  if (!opened) return base::Fail(Unavailable(opened.error()));
  FileDownloadWriter& file = *opened;
  auto size = file.Size();
  if (!size) return base::Fail(Unavailable(size.error()));
  if (*size > a.ByteLength) {
    if (auto st = file.Truncate(0); !st) return base::Fail(Unavailable(st.error()));
    *size = 0;
  }
  if (*size == a.ByteLength) {
    if (verifyFile(part, a.ByteLength, a.Checksum)) {
      if (auto st = file.Close(); !st) return base::Fail(Unavailable(st.error()));
      return promoteVerified(a, part, std::move(row));
    }
    if (auto st = file.Truncate(0); !st) return base::Fail(Unavailable(st.error()));
    *size = 0;
  }

  row.State = std::string(kStagingDownloading);
  row.ReceivedBytes = *size;
  row.ErrorCode.clear();
  row.UpdatedAt = now();
  TRY(sqlite::UpsertRestoreStagingState(store, row));

  DownloadOperation op = entry.Download.value_or(DownloadOperation{});
  const bool no_url = base::TrimSpace(op.URL).empty();
  if (no_url || (!op.ExpiresAt.IsZero() && !now().Before(op.ExpiresAt))) {
    auto* refresher = dynamic_cast<DownloadRefresher*>(downloader);
    if (refresher == nullptr)
      return base::Fail(codeError(no_url ? kCodeDownloadUnavailable : kCodeDownloadExpired));
    auto fresh = refresher->RefreshRestoreDownload(ctx, manifest_id, a.ArtifactID, a.Generation);
    if (!fresh) return base::Fail(codeError(kCodeDownloadUnavailable, fresh.error()));
    op = std::move(*fresh);
  }
  // The artifact's declared length bounds what is written, whatever length
  // the signed download claims.
  if (op.ContentLength > a.ByteLength) op.ContentLength = a.ByteLength;

  if (auto pos = file.Seek(*size, SEEK_SET); !pos) return base::Fail(Unavailable(pos.error()));
  auto got = downloader->Download(ctx, op, *size, &file);
  // Storage may call a signed URL expired before the expiry it states (its
  // clock is not ours): a fresh one is asked for once, and the download goes
  // on from where its bytes stopped.
  auto* refresher = dynamic_cast<DownloadRefresher*>(downloader);
  if (!got && refresher != nullptr &&
      base::Is(got.error(), artifactsync::restore::ErrSignedURLRefused)) {
    if (auto fresh =
            refresher->RefreshRestoreDownload(ctx, manifest_id, a.ArtifactID, a.Generation);
        fresh) {
      op = std::move(*fresh);
      if (op.ContentLength > a.ByteLength) op.ContentLength = a.ByteLength;
      auto have = file.Size();
      if (!have) return base::Fail(Unavailable(have.error()));
      if (auto pos = file.Seek(*have, SEEK_SET); !pos) return base::Fail(Unavailable(pos.error()));
      got = downloader->Download(ctx, op, *have, &file);
    }
  }
  auto record = [&](std::string_view state, int64_t received, std::string code) {
    row.State = std::string(state);
    row.ReceivedBytes = received;
    row.ErrorCode = std::move(code);
    row.UpdatedAt = now();
    // Best effort: the store refuses a count beyond the byte length, and the
    // next attempt starts from the file, not from the row.
    (void)sqlite::UpsertRestoreStagingState(store, row);
  };
  if (!got) {
    record(kStagingInterrupted, file.Size().value_or(0), restoreErrorCode(got.error()));
    return base::Fail(got.error());
  }

  auto after = file.Size();
  if (!after || *after != a.ByteLength) {
    record(kStagingInterrupted, after.value_or(0), kCodeSizeMismatch);
    return base::Fail(ErrRestoreChecksumMismatch);
  }
  if (auto st = file.Sync(); !st) return base::Fail(Unavailable(st.error()));
  if (!verifyFile(part, a.ByteLength, a.Checksum)) {
    record(kStagingChecksumFailed, *after, kCodeChecksumMismatch);
    (void)file.Truncate(0);  // the bytes are wrong: the next attempt starts over
    return base::Fail(ErrRestoreChecksumMismatch);
  }
  if (auto st = file.Close(); !st) return base::Fail(Unavailable(st.error()));
  auto promoted = promoteVerified(a, part, std::move(row));
  if (promoted) promoted->Fetched = true;
  return promoted;
}

base::Result<StagedFile> Runner::promoteVerified(const Artifact& a, const std::string& part,
                                                 sqlite::RestoreStagingState row) {
  const std::string durable = TRY(durablePath(a));
  if (auto st = base::MkdirAll(fp::Dir(durable), base::kPrivateDirMode); !st)
    return base::Fail(Unavailable(st.error()));
  auto rename_part = [&]() -> base::Status {
    if (::rename(part.c_str(), durable.c_str()) != 0)
      return base::Fail(Unavailable(base::ErrnoError("rename", part, errno)));
    return base::Ok();
  };
  auto existing = base::Lstat(durable);
  if (!existing) {
    if (!base::Is(existing.error(), base::ErrNotExist))
      return base::Fail(Unavailable(existing.error()));
    TRY(rename_part());
  } else if (existing->IsRegular() && verifyFile(durable, a.ByteLength, a.Checksum)) {
    // Another run promoted the same version first; its file is as good.
    if (auto st = base::Remove(part); !st && !base::Is(st.error(), base::ErrNotExist))
      return base::Fail(Unavailable(st.error()));
  } else {
    if (auto st = base::RemoveAll(durable); !st) return base::Fail(Unavailable(st.error()));
    TRY(rename_part());
  }

  auto info = regularFile(durable);
  if (!info) return base::Fail(Unavailable(info.error()));
  if (!verifyFile(durable, a.ByteLength, a.Checksum)) return base::Fail(ErrRestoreChecksumMismatch);
  row.Path = durable;
  row.ReceivedBytes = info->size;
  row.State = std::string(kStagingVerified);
  row.ErrorCode.clear();
  row.UpdatedAt = now();
  TRY(sqlite::UpsertRestoreStagingState(*options_.Store, row));
  return StagedFile{durable, info->size};
}

base::Result<blobstore::Blob> Runner::preservedCopy(const StagedFile& staged,
                                                    const Artifact& a) const {
  // The verified durable file is the preserved raw copy: a second copy in
  // the blob store would only hold the same bytes again.
  const std::string durable = TRY(durablePath(a));
  if (staged.Path != durable) return base::Fail(codeError(kCodeStagingMissing));
  TRY(verifyFile(durable, a.ByteLength, a.Checksum));
  std::string_view digest = base::TrimSpace(a.Checksum);
  if (digest.size() > 6 && digest.starts_with("sha256:")) digest.remove_prefix(7);
  auto path = fp::Abs(durable);
  if (!path) return base::Fail(codeError(kCodeStagingMissing, path.error()));
  return blobstore::Blob{.ContentHash = "sha256:" + base::ToLower(digest),
                         .Path = std::move(*path),
                         .Bytes = staged.Size};
}

}  // namespace strovia::restore
