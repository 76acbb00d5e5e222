/*
 * Takes flock locks without waiting: TryLock opens the file, then hands the descriptor to
 * TryLockOpen, which owns it from then on and closes it if locking fails.
 */
#include "core/base/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace strovia::base {

const Error ErrLocked = NewSentinel("resource temporarily unavailable");

Result<FileLock> FileLock::TryLock(std::string_view path, Mode mode) {
  const std::string name(path);
  int fd;
  // A signal can interrupt the call before it finishes, so EINTR means try again.
  do {
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return TryLockOpen(UniqueFd(fd), path, mode);
}

Result<FileLock> FileLock::TryLockOpen(UniqueFd owned, std::string_view path, Mode mode) {
  const std::string name(path);
  const int op = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(owned.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since building the error message could change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return Fail(WrapMessage(fmt::format("flock {}: {}", path, ErrLocked.message()), ErrLocked));
    }
    return Fail(ErrnoError("flock", path, err));
  }
  return FileLock(std::move(owned), name, mode);
}

}  // namespace strovia::base
