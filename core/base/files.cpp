#include "core/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/path.h"

namespace strovia::base {
namespace {

// The syscalls need NUL-terminated names.
std::string Z(std::string_view s) { return std::string(s); }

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

Status RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(ErrnoError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  UniqueFd fd = TRY(Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(WriteAll(fd.get(), data, path));
  if (::close(fd.Release()) != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

Status WriteFileAtomic(std::string_view path, std::string_view data,
                       const AtomicWriteOptions& options) {
  const std::string tmp = std::string(path) + ".tmp";
  auto attempt = [&]() -> Status {
    UniqueFd fd = TRY(Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, options.mode));
    // A leftover .tmp from an earlier crash may carry other permissions.
    if (::fchmod(fd.get(), options.mode) != 0) return Fail(ErrnoError("chmod", tmp, errno));
    TRY(WriteAll(fd.get(), data, tmp));
    if (options.sync) TRY(SyncFd(fd.get(), tmp));
    if (::close(fd.Release()) != 0) return Fail(ErrnoError("close", tmp, errno));
    if (::rename(tmp.c_str(), Z(path).c_str()) != 0) {
      return Fail(ErrnoError("rename", tmp, errno));
    }
    return Ok();
  };
  if (auto st = attempt(); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (options.sync) TRY(SyncDir(filepath::Dir(path)));
  return Ok();
}

Status SyncFd(int fd, std::string_view path_for_errors) {
  while (::fsync(fd) != 0) {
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
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  const std::string parent = filepath::Dir(name);
  if (parent != name) TRY(MkdirAll(parent, mode));
  if (::mkdir(name.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator: fine if a directory is there now.
    if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path, err));
  }
  return Ok();
}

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

Result<bool> Exists(std::string_view path) {
  auto info = Stat(path);
  if (info) return true;
  if (Is(info.error(), ErrNotExist)) return false;
  return Fail(info.error());
}

}  // namespace strovia::base
