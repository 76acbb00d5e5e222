// The parsers' scratch directories: the failure bundles and snapshot replays
// copy a database into one before reading it.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::parsers {

// A new directory with a unique name beginning with `prefix` in the system's
// temporary directory ($TMPDIR, else /tmp), mode 0700 (base::MkdirTemp),
// removed with everything in it when this object is destroyed. Move-only.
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

}  // namespace strovia::parsers
