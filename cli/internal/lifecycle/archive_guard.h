// What archive deletion refuses beyond ownership: a data directory that is or
// holds someone's home directory, one that spans a mount point (bind mounts
// included, which device numbers cannot see), and one that holds at its top
// level anything Strovia does not write there. Each check looks at the
// directory as it is now; deletion runs them when it validates the target
// and again before it moves anything. Stateless; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::lifecycle {

// Refuses ("data directory is or contains the home directory <path>") a
// path that is, or is an ancestor of, any of `homes`: compared as cleaned
// text and, where both exist, by the device and inode of the path against
// the home directory and each of its ancestors (links in the home's path
// resolved), so that another spelling of the same directory is caught too.
// `info` is the path's lstat, none when nothing exists there.
base::Status refuseHomeDirectories(std::string_view path, const std::optional<struct stat>& info,
                                   const std::vector<std::string>& homes);

// Refuses ("data directory spans mount point <quoted path>") a directory
// that is a mount point or has one anywhere below it, as the mount table of
// this process lists them. Where the system keeps no such table (not
// Linux), nothing is refused here. Error: "read mount table: ...".
base::Status refuseMountPoints(std::string_view dir);

// The mount id of the open file (statx STATX_MNT_ID, else the "mnt_id" line
// of /proc/self/fdinfo); none where the system does not tell.
std::optional<uint64_t> mountIDOf(int fd);

// Whether Strovia writes an entry of this name at the top of a data
// directory: its database and SQLite's files beside it, its state files and
// their temporary siblings, and its directories.
bool archiveTopLevelEntry(std::string_view name);

// Refuses ("data directory holds entries Strovia does not write: <quoted
// names>", sorted, the first few and how many more) a directory with any
// top-level entry that archiveTopLevelEntry does not accept. Error: "list
// data directory: ...".
base::Status refuseForeignEntries(std::string_view dir);

namespace internal {

// The mount points of /proc/self/mountinfo text, unescaped, in table order.
std::vector<std::string> parseMountPoints(std::string_view mountinfo);

}  // namespace internal
}  // namespace strovia::lifecycle
