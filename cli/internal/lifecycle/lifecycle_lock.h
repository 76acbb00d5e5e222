// Lifecycle locks: advisory flock(2) locks on a file beside a path, which
// processes that share an archive (or a service) hold to see each other.
// Every acquisition opens its own descriptor, so one process may hold two
// shared locks on one file; no acquisition ever waits. A lock is released
// when its FileLock is destroyed or unlocked, and by the system when the
// process ends.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/lock.h"

namespace strovia::lifecycle {

inline constexpr std::string_view kArchiveLockSuffix = ".lifecycle.lock";
inline constexpr std::string_view kArchiveLockLabel = "archive";

// The payload of "<label> is in use by another Strovia process": another
// process holds a conflicting lock. The error wraps no inner error; find it
// with base::As<LockBusy>.
struct LockBusy {
  std::string label;
};

// Locks the resolved base path with the suffix appended, after checking
// that the lock file's parent path has no symbolic link. The lock file is
// opened without following a link (a link there fails the open), created
// with mode 0600, and set back to 0600 when it is a regular file of this
// user with another mode. The label only fills the messages:
// "resolve <label> lock path: ...", "validate <label> lock parent: ...",
// "open <label> lock <path>: ...", "secure <label> lock <path>: ...",
// "acquire <label> lock <path>: ..." and the busy error above.
base::Result<base::FileLock> acquireLifecycleFileLock(std::string_view base_path,
                                                      std::string_view suffix,
                                                      std::string_view label, bool exclusive);

// The shared archive lock of a data directory: D + ".lifecycle.lock".
base::Result<base::FileLock> tryAcquireArchiveLifecycleLock(std::string_view data_dir);

// The shared archive lock a command holds while it uses the archive, and the
// resolved data directory that the lock protects. Every file of the data
// directory is named from `dataDir`, never from the text as typed, so that
// the lock and the files always agree.
struct ArchiveLease {
  std::string dataDir;  // resolved: absolute and clean
  base::FileLock lock;
};

// Resolves the data directory, refuses a pending or interrupted deletion,
// refuses a symbolic link in its parent path, creates the parent (0700),
// takes the shared archive lock and checks for a deletion once more under it.
base::Result<ArchiveLease> acquireCLIArchive(std::string_view data_dir);

}  // namespace strovia::lifecycle
