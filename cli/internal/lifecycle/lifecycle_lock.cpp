#include "cli/internal/lifecycle/lifecycle_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/deletion.h"
#include "core/base/files.h"
#include "core/base/path.h"

namespace strovia::lifecycle {

namespace fp = base::filepath;

base::Result<base::FileLock> acquireLifecycleFileLock(std::string_view base_path,
                                                      std::string_view suffix,
                                                      std::string_view label, bool exclusive) {
  auto resolved = clibase::resolveServicePath(base_path);
  if (!resolved) return base::Fail(base::Wrapf(resolved.error(), "resolve {} lock path", label));
  const std::string lock_path = fp::Clean(*resolved) + std::string(suffix);
  if (auto st = clibase::rejectSymlinkPathComponents(fp::Dir(lock_path)); !st) {
    return base::Fail(base::Wrapf(st.error(), "validate {} lock parent", label));
  }

  // Never through a link: in a shared parent, a link planted at the lock's
  // name would otherwise have this process change and lock another file.
  base::UniqueFd fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, base::kPrivateFileMode));
  int open_errno = errno;
  // An archive on a file system mounted read-only is still read: its lock
  // file, made when the archive was used there before, takes a shared lock
  // opened for reading (no process can delete an archive that no one may
  // write).
  if (fd.get() < 0 && !exclusive && (open_errno == EROFS || open_errno == EACCES)) {
    fd = base::UniqueFd(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno != ENOENT) open_errno = errno;
  }
  if (fd.get() < 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("open", lock_path, open_errno),
                                  "open {} lock {}", label, lock_path));
  }
  // Created private, and a lock file of ours left with wider permissions
  // narrowed, before any lock is tried: also when another process holds it.
  // What is not a regular file of this user keeps its mode.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("stat", lock_path, errno), "secure {} lock {}",
                                  label, lock_path));
  }
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != base::kPrivateFileMode &&
      ::fchmod(fd.get(), base::kPrivateFileMode) != 0 && errno != EROFS) {
    return base::Fail(base::Wrapf(base::ErrnoError("chmod", lock_path, errno), "secure {} lock {}",
                                  label, lock_path));
  }
  auto lock = base::FileLock::TryLockOpen(
      std::move(fd), lock_path,
      exclusive ? base::FileLock::Mode::kExclusive : base::FileLock::Mode::kShared);
  if (!lock) {
    if (base::Is(lock.error(), base::ErrLocked)) {
      return base::Fail(
          base::WithPayload(fmt::format("{} is in use by another Strovia process", label),
                            LockBusy{std::string(label)}));
    }
    return base::Fail(base::Wrapf(lock.error(), "acquire {} lock {}", label, lock_path));
  }
  return std::move(*lock);
}

base::Result<base::FileLock> tryAcquireArchiveLifecycleLock(std::string_view data_dir) {
  return acquireLifecycleFileLock(data_dir, kArchiveLockSuffix, kArchiveLockLabel,
                                  /*exclusive=*/false);
}

base::Result<ArchiveLease> acquireCLIArchive(std::string_view data_dir) {
  const std::string resolved = TRY(clibase::resolveServicePath(data_dir));
  TRY(requireArchiveDeletionComplete(resolved));
  const std::string parent = fp::Dir(resolved);
  TRY(clibase::rejectSymlinkPathComponents(parent));
  if (auto st = base::MkdirAll(parent, base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create archive lock parent"));
  }
  base::FileLock lock = TRY(tryAcquireArchiveLifecycleLock(resolved));
  // A deletion that began between the first check and the lock.
  TRY(requireArchiveDeletionComplete(resolved));
  return ArchiveLease{resolved, std::move(lock)};
}

}  // namespace strovia::lifecycle
