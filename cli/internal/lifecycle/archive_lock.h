// `daemon archive-lock`: holds the shared archive lifecycle lock for another
// process (the desktop application), so that no archive deletion starts while
// that process uses the archive.
//
//   strovia daemon archive-lock [--data-dir D]            # until stdin ends
//   strovia daemon archive-lock --inherited-fd N [--data-dir D]
//
// The caller waits for the line "archive lifecycle lock acquired" on standard
// output. Without a descriptor the lock is held from that line until the
// caller closes the command's standard input. With --inherited-fd N (a
// descriptor open on the archive's lock file that the command inherits) the
// command locks that open file and exits at once: the lock then lasts as long
// as the caller keeps its descriptor open.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

#include "cli/internal/clibase/command.h"
#include "core/base/error.h"

namespace strovia::lifecycle {

inline constexpr std::string_view kArchiveLockAcquiredLine = "archive lifecycle lock acquired";

// Places the shared archive lock on `fd` after checking that it is the data
// directory's lock file: the resolved data directory + ".lifecycle.lock",
// whose parent path has no symbolic link, is a regular file reached without
// following a final link, and is the same file (device and inode) as the
// descriptor. The file's mode is set to 0600. Returns the release function,
// which unlocks and leaves the descriptor open. Errors: "resolve archive lock
// path: ...", "validate archive lock parent: ...", "inspect inherited archive
// lock path: ...", "inherited archive lock path is not a regular no-follow
// file", "inspect inherited archive lock descriptor: ...", "inherited archive
// lock descriptor path binding changed", "secure inherited archive lock:
// ...", "archive is in use by another Strovia process" (a deletion holds it
// exclusively; LockBusy payload), "acquire inherited archive lock: ...".
base::Result<std::function<void()>> acquireInheritedArchiveLifecycleLock(std::string_view data_dir,
                                                                         int fd);

int runDaemonArchiveLock(const clibase::Args& args, std::ostream& out, std::ostream& err);
// The same, waiting for the end of `input` (a descriptor) instead of standard
// input.
int runDaemonArchiveLockWith(const clibase::Args& args, int input, std::ostream& out,
                             std::ostream& err);

}  // namespace strovia::lifecycle
