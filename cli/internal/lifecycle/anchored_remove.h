// Removal of a quarantined archive through directory descriptors: the parent
// is opened from "/" one component at a time without following links, every
// entry is removed relative to the descriptor of the directory that holds
// it, and each object's device and inode are checked right before its
// unlink. A link inside the archive is unlinked, never followed; a directory
// on another device is never entered; a name swapped after it was inspected
// is never removed; nor is a directory on another mount (a bind mount of
// another place on the same device), where the system tells mount ids. The first failure stops the
// removal and leaves the rest in place. No locks, no threads: the caller holds the exclusive
// archive lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/base/files.h"

namespace strovia::lifecycle {

// The identity a removal must find again.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
};

// Opens an absolute directory path without following any link (the macOS
// aliases /var and /tmp excepted, which resolve under /private). Errors:
// "directory path must be absolute", the symbolic-link refusal, "directory
// parent resolved through an unapproved symlink", "directory parent
// filesystem identity changed while opening", and system errors unchanged.
base::Result<base::UniqueFd> openDirectoryPathNoFollow(std::string_view path);

// Removes the quarantine directory and everything in it, provided the
// directory opened is still the one validated (`validated`).
base::Status removeArchiveAnchored(std::string_view quarantine_path, const FileIdentity& validated);

// Where the archive lives.
struct ArchiveFilesystem {
  dev_t Device = 0;
  std::optional<uint64_t> MountID;  // none: the system does not tell
};

// Empties an open directory; the directory itself stays. Directories on
// another device, or (when `archive.MountID` is known) on another mount, are
// refused, not entered: "refuse archive directory <q> on a different
// filesystem device", "refuse archive directory <q> on a different mount".
base::Status removeDirectoryContentsAt(int dir_fd, const ArchiveFilesystem& archive);

}  // namespace strovia::lifecycle
