// The parsers' scratch directories: the failure bundles and snapshot replays
// copy a database, or a session's files, into one before reading it.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::parsers {

// A new directory with a unique name beginning with `prefix`, mode 0700
// (base::MkdirTemp), removed with everything in it when this object is
// destroyed. Move-only. It is made below the innermost ScratchRoot of the
// calling thread, else in the system's temporary directory ($TMPDIR, else
// /tmp).
class ScopedTempDir {
 public:
  static base::Result<ScopedTempDir> Create(std::string_view prefix);
  ScopedTempDir(ScopedTempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  ScopedTempDir& operator=(ScopedTempDir&&) = delete;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();

  const std::string& path() const { return path_; }

 private:
  explicit ScopedTempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// While it lives, the ScopedTempDirs that the calling thread creates are
// made below `dir` (created with mode 0700 when missing) instead of the
// system's temporary directory. A caller that owns a directory it cleans
// (a restore's staging area) puts the parsers' copies of session text
// there, so that what a killed process leaves behind is found and removed
// by the next run, and never lingers in $TMPDIR. Scopes nest, the innermost
// one wins; each is destroyed on the thread that made it. Other threads are
// not affected. Neither copyable nor movable.
class ScratchRoot {
 public:
  explicit ScratchRoot(std::string dir);
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  const ScratchRoot* outer_;
};

}  // namespace strovia::parsers
