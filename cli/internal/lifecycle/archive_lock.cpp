/*
 * Holds the shared archive lifecycle lock on behalf of another process, in one of two ways chosen
 * by --inherited-fd. Without a descriptor the command takes the lock itself, announces it and
 * blocks in drain until its input ends. With one, the caller's open file is checked against the
 * lock path and locked, and the command returns at once. Either way the lock comes first, then the
 * check for an unfinished deletion, and only then the line that the caller waits for.
 */
#include "cli/internal/lifecycle/archive_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::lifecycle {

namespace fp = base::filepath;

base::Result<std::function<void()>> acquireInheritedArchiveLifecycleLock(std::string_view data_dir,
                                                                         int fd) {
  auto resolved = clibase::resolveServicePath(data_dir);
  if (!resolved) return base::Fail(base::Wrap(resolved.error(), "resolve archive lock path"));
  const std::string lock_path = fp::Clean(*resolved) + std::string(kArchiveLockSuffix);
  if (auto st = clibase::rejectSymlinkPathComponents(fp::Dir(lock_path)); !st) {
    return base::Fail(base::Wrap(st.error(), "validate archive lock parent"));
  }

  struct stat path_st {};
  // lstat reports a final symbolic link as a link, so the regular-file check below refuses it
  // instead of judging its target.
  if (::lstat(lock_path.c_str(), &path_st) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError("lstat", lock_path, errno),
                                 "inspect inherited archive lock path"));
  }
  if (!S_ISREG(path_st.st_mode)) {
    return base::Fail(
        base::NewError("inherited archive lock path is not a regular no-follow file"));
  }
  struct stat fd_st {};
  if (::fstat(fd, &fd_st) != 0) {
    return base::Fail(base::Wrap(base::SyscallError("fstat", errno),
                                 "inspect inherited archive lock descriptor"));
  }
  // The descriptor must be the very file the path names now.
  if (!S_ISREG(fd_st.st_mode) || fd_st.st_dev != path_st.st_dev || fd_st.st_ino != path_st.st_ino) {
    return base::Fail(base::NewError("inherited archive lock descriptor path binding changed"));
  }
  // Changed through the descriptor and only after the identity check, so a descriptor open on some
  // other file is refused with its mode untouched.
  if (::fchmod(fd, base::kPrivateFileMode) != 0) {
    return base::Fail(
        base::Wrap(base::SyscallError("fchmod", errno), "secure inherited archive lock"));
  }
  // With LOCK_NB a conflicting exclusive lock gives EWOULDBLOCK at once instead of a wait. Only a
  // call interrupted by a signal is repeated.
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return base::Fail(base::WithPayload(
          std::string(kArchiveLockLabel) + " is in use by another Strovia process",
          LockBusy{std::string(kArchiveLockLabel)}));
    }
    return base::Fail(
        base::Wrap(base::SyscallError("flock", errno), "acquire inherited archive lock"));
  }
  // Captures the bare number, so the descriptor must still be open on the same file when this
  // runs.
  return std::function<void()>([fd] { (void)::flock(fd, LOCK_UN); });
}

namespace {

int fail(std::ostream& err, int status, std::string_view message) {
  err << "daemon archive-lock failed: " << message << "\n";
  return status;
}

// Reads `input` to its end, discarding what comes.
base::Status drain(int input) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(input, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0) return base::Ok();
    if (errno == EINTR) continue;
    return base::Fail(base::SyscallError("read", errno));
  }
}

}  // namespace

int runDaemonArchiveLock(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  return runDaemonArchiveLockWith(args, STDIN_FILENO, out, err);
}

int runDaemonArchiveLockWith(const clibase::Args& args, int input, std::ostream& out,
                             std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon archive-lock", err);
  std::string data_dir;
  int64_t inherited_fd = -1;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->IntVar(&inherited_fd, "inherited-fd", -1, "inherited archive lock descriptor");
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;
  if (fs->NArg() > 0)
    return fail(err, clibase::kStatusUsage, "unexpected argument " + base::Quote(fs->Arg(0)));

  std::optional<base::FileLock> own;
  std::function<void()> release;
  if (inherited_fd < 0) {
    auto lock = tryAcquireArchiveLifecycleLock(data_dir);
    if (!lock) return fail(err, clibase::kStatusFailure, lock.error().message());
    own = std::move(*lock);
  } else {
    // Checked before the cast to int, which would turn 4294967296 into 0 and have descriptor 0
    // examined instead. The message has the form that fstat gives for a closed descriptor.
    if (inherited_fd > INT32_MAX) {
      return fail(err, clibase::kStatusFailure,
                  "inspect inherited archive lock descriptor: " +
                      base::SyscallError("fstat", EBADF).message());
    }
    auto lock = acquireInheritedArchiveLifecycleLock(data_dir, static_cast<int>(inherited_fd));
    if (!lock) return fail(err, clibase::kStatusFailure, lock.error().message());
    release = std::move(*lock);
  }
  // Checked under the lock: a deletion needs it exclusively, so none can begin between this check
  // and the line printed below.
  if (auto st = requireArchiveDeletionComplete(data_dir); !st) {
    // An flock belongs to the open file, which the caller still shares, so the end of this process
    // alone would leave it locked.
    if (release) release();
    return fail(err, clibase::kStatusFailure, st.error().message());
  }

  // Flushed because drain may block for long while the caller is waiting for this line.
  out << kArchiveLockAcquiredLine << "\n" << std::flush;
  // The lock now lives on the open file that the caller shares with us.
  if (release) return clibase::kStatusOK;

  base::Status waited = drain(input);
  own->Unlock();
  if (!waited)
    return fail(err, clibase::kStatusFailure, "wait for owner: " + waited.error().message());
  return clibase::kStatusOK;
}

}  // namespace strovia::lifecycle
