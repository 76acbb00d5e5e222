// The pieces of the T3 Code failure bundle that tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"

namespace strovia::parsers::t3code::internal {

// A new directory with a unique name beginning with `prefix` in the system's
// temporary directory ($TMPDIR, else /tmp), mode 0700, removed with
// everything in it when this object is destroyed. Move-only.
class PrivateTempDir {
 public:
  static base::Result<PrivateTempDir> Create(std::string_view prefix);
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const std::string& path() const { return path_; }

 private:
  PrivateTempDir() = default;
  std::string path_;
};

// The walk's read-only connection string without the query-only setting:
//   file:///data/state.sqlite?_pragma=busy_timeout%285000%29&mode=ro
std::string failureSnapshotDSN(std::string_view absolute_path);

// Creates `path` exclusively, write-only, mode 0600, and writes `data`.
base::Status writeBundleFile(const std::string& path, std::string_view data);

// The bytes of a consistent copy of the database, taken with VACUUM INTO in a
// private temporary directory that is gone when this returns. The copy must
// be done within `timeout`.
base::Result<std::string> sqliteSnapshot(const std::string& absolute_path, base::Duration timeout);

}  // namespace strovia::parsers::t3code::internal
