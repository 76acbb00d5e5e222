/*
 * Wraps the POSIX file calls so that a failure comes back as an errno error naming the operation
 * and the path. Open, ReadAll, WriteAll and SyncFd are the building blocks for the whole-file
 * functions. WriteFileAtomic runs them in a fixed order: temporary file, mode, data, flush, close,
 * rename, directory flush; failures from the rename onward carry a marker that
 * IsAtomicCommitFailure looks for. Descriptors live in UniqueFd, so an early return through TRY
 * still closes them. The only shared state is the test hook behind atomicWriteFault.
 */
#include "core/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/encoding.h"
#include "core/base/path.h"

namespace strovia::base {
namespace {

// The syscalls need NUL-terminated names.
std::string Z(std::string_view s) { return std::string(s); }

// Adds O_CLOEXEC to each open so that a program started later does not inherit the descriptor. The
// mode counts only when the flags create a file, and the umask still applies to it.
Result<UniqueFd> Open(std::string_view path, int flags, mode_t mode = 0) {
  const std::string name = Z(path);
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return UniqueFd(fd);
}

FileInfo InfoFrom(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

// Uses lstat, so a symbolic link to a directory is unlinked itself and its target is never
// entered. An entry that vanishes meanwhile counts as removed.
Status RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(ErrnoError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
    // All names are gathered and the directory closed before recursing. That keeps one directory
    // stream open at a time at any depth, and nothing is deleted under a running readdir.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // The first child that fails ends the walk; what was already removed stays removed.
    for (const auto& name : names) TRY(RemoveTree(path + "/" + name));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("remove", path, errno));
    }
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove", path, errno));
  }
  return Ok();
}

}  // namespace

// Closes the old descriptor before storing the new one, so fd must not be the one already held.
// The result of close is dropped here; callers that need it call Release and close the descriptor
// themselves.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

Result<std::string> ReadFile(std::string_view path) {
  UniqueFd fd = TRY(Open(path, O_RDONLY));
  return ReadAll(fd.get(), path);
}

Result<std::string> ReadAll(int fd, std::string_view path_for_errors) {
  std::string out;
  struct stat st;
  // The size is only a hint to save reallocations. Some files report 0 or grow while being read,
  // so the loop below relies on read returning 0 instead.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path_for_errors, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteAll(int fd, std::string_view data, std::string_view path_for_errors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_for_errors, errno));
    }
    // A short write moves the view forward: if 4 of 10 bytes were taken, the next call gets the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  // Truncates in place, so a failure after this point leaves the file empty or partly written.
  // WriteFileAtomic avoids that.
  UniqueFd fd = TRY(Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(WriteAll(fd.get(), data, path));
  // Release comes first so that the destructor does not close the same number again. The result is
  // checked because some file systems report a failed write only at close.
  if (::close(fd.Release()) != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

namespace {

// Marks the failures of the commit step of WriteFileAtomic.
struct AtomicCommitFailure {};

// Wraps the original error under the same text, so its PathError and sentinel can still be found
// beneath the marker.
Error commitFailure(const Error& err) {
  return WithPayload(err.message(), AtomicCommitFailure{}, err);
}

// Creates a temporary sibling of `path` that no one else has: O_EXCL never
// opens what exists, a link included.
Result<UniqueFd> createTemporary(std::string_view path, mode_t mode, std::string& name) {
  // At most eight names are tried, attempts 0 to 7, and only a name collision leads to another
  // try. `name` is set before the open, so after success it holds the file that the caller must
  // rename or remove.
  for (int attempt = 0;; ++attempt) {
    unsigned char random[8];
    TRY(SecureRandom(random, sizeof random));
    name = std::string(path) + "." +
           HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random)) +
           ".tmp";
    auto fd = Open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd || !Is(fd.error(), ErrExist) || attempt == 7) return fd;
  }
}

// A function-local static is built on first use, and an empty function means that no hook is set.
std::function<Status(std::string_view)>& atomicWriteFault() {
  static std::function<Status(std::string_view)> hook;
  return hook;
}

}  // namespace

void SetAtomicWriteFaultForTesting(std::function<Status(std::string_view path)> hook) {
  atomicWriteFault() = std::move(hook);
}

Status WriteFileAtomic(std::string_view path, std::string_view data,
                       const AtomicWriteOptions& options) {
  if (const auto& fault = atomicWriteFault(); fault) TRY(fault(path));
  std::string tmp;
  UniqueFd fd = TRY(createTemporary(path, options.mode, tmp));
  // The steps run inside a lambda so that TRY returns from it and not from WriteFileAtomic; every
  // failure then reaches the one cleanup below.
  auto written = [&]() -> Status {
    // The creation mode passed through the umask; the file's is exact.
    if (::fchmod(fd.get(), options.mode) != 0) return Fail(ErrnoError("chmod", tmp, errno));
    TRY(WriteAll(fd.get(), data, tmp));
    // The data must reach the disk before the rename, or a crash could leave the final name
    // pointing at incomplete content.
    if (options.sync) TRY(SyncFd(fd.get(), tmp));
    if (::close(fd.Release()) != 0) return Fail(ErrnoError("close", tmp, errno));
    if (::rename(tmp.c_str(), Z(path).c_str()) != 0) {
      return Fail(commitFailure(ErrnoError("rename", tmp, errno)));
    }
    return Ok();
  }();
  // Reset does nothing if the descriptor was already released. The result of unlink is ignored so
  // that the caller gets the first error.
  if (!written) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return written;
  }
  // By now the new content is in place under `path`. A failure here is still returned, but it
  // means that the rename may not survive a crash, not that the old content is back.
  if (options.sync) {
    if (auto st = SyncDir(filepath::Dir(path)); !st) return Fail(commitFailure(st.error()));
  }
  return Ok();
}

bool IsAtomicCommitFailure(const Error& err) { return As<AtomicCommitFailure>(err) != nullptr; }

Status SyncFd(int fd, std::string_view path_for_errors) {
  while (::fsync(fd) != 0) {
    // Jumps back to the loop condition, which calls fsync again.
    if (errno == EINTR) continue;
    return Fail(ErrnoError("sync", path_for_errors, errno));
  }
  return Ok();
}

Status SyncFile(std::string_view path) {
  UniqueFd fd = TRY(Open(path, O_RDONLY));
  return SyncFd(fd.get(), path);
}

Status SyncDir(std::string_view dir) {
  UniqueFd fd = TRY(Open(dir, O_RDONLY | O_DIRECTORY));
  return SyncFd(fd.get(), dir);
}

Status MkdirAll(std::string_view path, mode_t mode) {
  const std::string name = filepath::Clean(path);
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    // No system call failed, so the code is supplied by hand. The error reads "not a directory"
    // and, through the ENOTDIR mapping, also matches ErrNotExist.
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  const std::string parent = filepath::Dir(name);
  // Parents are made first, each call handling one level: for "a/b/c" with only "a" present, "a/b"
  // is created and then "a/b/c". The comparison stops the recursion where a path is its own
  // parent, as with the root.
  if (parent != name) TRY(MkdirAll(parent, mode));
  if (::mkdir(name.c_str(), mode) != 0) {
    // Saved at once because the lstat below may overwrite errno.
    const int err = errno;
    // Lost a race with another creator: fine if a directory is there now.
    if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path, err));
  }
  return Ok();
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view prefix) {
  std::string pattern = filepath::Join(dir, std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the six X's in place, so on success `pattern` is the path of the new
  // directory.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError("mkdtemp", pattern, errno));
  return pattern;
}

// Tries unlink and then rmdir instead of asking for the type first. For a directory with entries,
// rmdir's "not empty" is reported; for a file that may not be deleted, rmdir says ENOTDIR and
// unlink's reason is used.
Status Remove(std::string_view path) {
  const std::string name = Z(path);
  if (::unlink(name.c_str()) == 0) return Ok();
  const int unlink_err = errno;
  if (::rmdir(name.c_str()) == 0) return Ok();
  // rmdir of a non-directory says ENOTDIR; otherwise its reason is the real one.
  const int err = errno == ENOTDIR ? unlink_err : errno;
  return Fail(ErrnoError("remove", path, err));
}

Status RemoveAll(std::string_view path) {
  if (path.empty()) return Ok();
  return RemoveTree(Z(path));
}

Result<FileInfo> Stat(std::string_view path) {
  struct stat st;
  if (::stat(Z(path).c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return InfoFrom(st);
}

Result<FileInfo> Lstat(std::string_view path) {
  struct stat st;
  if (::lstat(Z(path).c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return InfoFrom(st);
}

// Stat follows links, so a dangling link counts as missing. So does a path that runs through a
// regular file, since ENOTDIR also maps to ErrNotExist.
Result<bool> Exists(std::string_view path) {
  auto info = Stat(path);
  if (info) return true;
  if (Is(info.error(), ErrNotExist)) return false;
  return Fail(info.error());
}

}  // namespace strovia::base
