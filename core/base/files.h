// Whole-file reads and writes with the system's rules: private modes (files
// 0600, directories 0700), state files written to a temporary sibling and
// renamed into place, and flushes of a file and of its directory for what must
// survive a crash. Failures are errno errors ("open <path>: <reason>") that
// unwrap to ErrNotExist, ErrExist or ErrPermission where those apply.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"

namespace strovia::base {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

Result<std::string> ReadFile(std::string_view path);
// Everything from the descriptor's position to its end; the descriptor stays
// open. Errors name `path_for_errors` ("read <path>: ...").
Result<std::string> ReadAll(int fd, std::string_view path_for_errors);

// Creates or truncates the file and writes the bytes (new files get `mode`).
Status WriteFile(std::string_view path, std::string_view data, mode_t mode = kPrivateFileMode);

struct AtomicWriteOptions {
  mode_t mode = kPrivateFileMode;
  // Flush the file before the rename and the directory after it.
  bool sync = true;
};
// Writes a temporary file beside `path` ("<path>.<random hex>.tmp"), then
// renames it over `path`, so readers see the old or the new content, never a
// part. The temporary name is this call's own, created exclusively and never
// through a link: concurrent writers never share one, and nothing planted in
// the directory can redirect the write. It is removed on every failure.
Status WriteFileAtomic(std::string_view path, std::string_view data,
                       const AtomicWriteOptions& options = {});
// For tests that need one state file to fail while the others are written:
// while a hook is set, WriteFileAtomic asks it before writing `path`, and its
// error fails that write at the write step (nothing is created). Set and
// cleared by base::testing::FailAtomicWrite; not for use while writes run on
// other threads.
void SetAtomicWriteFaultForTesting(std::function<Status(std::string_view path)> hook);

// Whether a WriteFileAtomic failure came after the temporary file was
// complete (the rename, or the flush of the directory): the commit step, as
// opposed to writing the temporary file.
bool IsAtomicCommitFailure(const Error& err);

// Writes every byte, retrying short writes and interrupted calls.
Status WriteAll(int fd, std::string_view data, std::string_view path_for_errors);

// fsync of an open file, of a file by name, and of a directory (which makes
// a rename or a new entry in it durable).
Status SyncFd(int fd, std::string_view path_for_errors);
Status SyncFile(std::string_view path);
Status SyncDir(std::string_view dir);

// Creates the directory and any missing parents with `mode`; an existing
// directory is fine, an existing non-directory fails ("not a directory").
Status MkdirAll(std::string_view path, mode_t mode = kPrivateDirMode);

// Creates a new directory "<dir>/<prefix><random>" that no one else has,
// with mode 0700 (mkdtemp), and returns its path. `dir` must exist.
Result<std::string> MkdirTemp(std::string_view dir, std::string_view prefix);

// Removes a file or an empty directory.
Status Remove(std::string_view path);
// Removes a tree; a missing path is no error.
Status RemoveAll(std::string_view path);

struct FileInfo {
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  Time mod_time;
  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};
Result<FileInfo> Stat(std::string_view path);   // follows symbolic links
Result<FileInfo> Lstat(std::string_view path);  // does not
// False only for "does not exist"; other failures are errors.
Result<bool> Exists(std::string_view path);

}  // namespace strovia::base
