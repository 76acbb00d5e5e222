// Advisory whole-file locks with flock(2), held as RAII objects. Each lock
// opens its own descriptor, so one process may hold two shared locks on one
// file (and an exclusive attempt in the same process fails while they are
// held), which is how separate processes see each other too.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/files.h"

namespace strovia::base {

// The lock is held by someone else (the call does not wait).
extern const Error ErrLocked;

class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  // Opens (creating with mode 0600 if needed) and locks `path` without
  // waiting. Fails with an error that unwraps to ErrLocked when another
  // descriptor holds a conflicting lock.
  static Result<FileLock> TryLock(std::string_view path, Mode mode);
  // Locks a descriptor already open on `path` (which only names it in
  // errors), taking it over, without waiting; errors as TryLock.
  static Result<FileLock> TryLockOpen(UniqueFd fd, std::string_view path, Mode mode);
  static Result<FileLock> TryShared(std::string_view path) { return TryLock(path, Mode::kShared); }
  static Result<FileLock> TryExclusive(std::string_view path) {
    return TryLock(path, Mode::kExclusive);
  }

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

  // Releases early; idempotent.
  void Unlock() { fd_.Reset(); }
  bool Held() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  Mode mode() const { return mode_; }

 private:
  FileLock(UniqueFd fd, std::string path, Mode mode)
      : fd_(std::move(fd)), path_(std::move(path)), mode_(mode) {}

  UniqueFd fd_;
  std::string path_;
  Mode mode_ = Mode::kShared;
};

}  // namespace strovia::base
