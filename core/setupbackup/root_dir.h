// A directory opened once, through which every file access below it runs.
// Each relative path is resolved one segment at a time from the directory's
// descriptor without following any symbolic link, so no call can reach
// outside the directory, whether by "..", an absolute path or a link, even
// when the tree changes underneath. Internal to setupbackup.
//
// Errors are errno errors naming the full path ("lstat <dir>/<rel>: ...");
// only ENOENT means "does not exist" here (IsNoEntry): a parent that is not
// a directory, or a symbolic link met on the way, is a real failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/files.h"
#include "core/setupbackup/bundle.h"

namespace strovia::setupbackup::internal {

// Temporary files of a restore are this prefix and 32 random hex digits, in
// the directory of the file they become.
inline constexpr std::string_view kRestoreTempPrefix = ".strovia-restore-";

// "path escapes from parent": an absolute path or a ".." segment.
extern const base::Error ErrPathEscapes;
// "symlink destination": a segment of a checked path is a symbolic link.
extern const base::Error ErrSymlinkDestination;

// True when err comes from ENOENT.
bool IsNoEntry(const base::Error& err);
// True when err comes from EEXIST.
bool IsExists(const base::Error& err);

struct DirEntry {
  std::string name;
  struct stat info;  // not following a symbolic link
};

class RootDir {
 public:
  // Opens `dir` itself (following a link there: the user chose it).
  static base::Result<RootDir> Open(std::string_view dir);

  const std::string& path() const { return path_; }
  // The full name of `rel`, for messages.
  std::string Full(std::string_view rel) const;

  // Information about `rel` itself, never following a final link.
  base::Result<struct stat> Lstat(std::string_view rel) const;
  // The entries of the directory `rel`, sorted by name, "." and ".." left out.
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;
  // Opens `rel` read-only, never following a final link and never blocking
  // (a FIFO opens at once). The caller checks what it opened.
  base::Result<base::UniqueFd> OpenRead(std::string_view rel) const;
  // Creates the directory `rel` and its missing parents with `mode`.
  base::Status MkdirAll(std::string_view rel, mode_t mode) const;

  // The directory that holds `rel`'s last segment, opened, and that segment.
  struct Parent {
    base::UniqueFd dir;
    std::string name;
  };
  base::Result<Parent> OpenParent(std::string_view rel) const;

 private:
  RootDir(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  base::Result<Parent> Resolve(std::string_view op, std::string_view rel) const;

  std::string path_;
  base::UniqueFd fd_;
};

// For every prefix of `rel`'s segments, shortest first and `rel` last: a
// prefix that does not exist ends the check successfully; a symbolic link
// fails with ErrSymlinkDestination; any other failure to inspect is returned.
base::Status CheckParents(const RootDir& root, std::string_view rel);

// Writes `file` under a temporary name (kRestoreTempPrefix and 32 random hex
// digits, mode 0600, exclusive) beside its target, sets the permission bits
// to 0600 plus the file's execute bits, flushes it, checks the parents once
// more and hard-links it into place; the temporary file is removed on every
// way out. The link never replaces anything: an entry already at the path
// fails it with EEXIST (IsExists). Every step runs relative to one open
// descriptor of the target's directory. REQUIRES: the parent directory exists.
base::Status WriteAtomic(const base::Context& ctx, const RootDir& root, const File& file);

// Reads at most `limit` bytes from the descriptor.
base::Result<std::string> ReadAtMost(int fd, int64_t limit, std::string_view path_for_errors);

}  // namespace strovia::setupbackup::internal
