// How the archive's connections wait for its write lock, which one process
// holds at a time.
//
//   sqlite::LockWaitReport report(err);  // for as long as `err` lives
//   ... every store of the process now says who keeps a writer waiting ...
//
// A writer that meets the lock taken polls for it. After a second of waiting
// it looks for the holder (the process whose lock on the archive's
// shared-memory file is the write lock, as /proc/locks lists it) and says
// once per holder which process that is, through the reporter installed
// here. It waits on while that holder lives, however long (a process stopped
// with Ctrl-Z holds the lock until it is continued), so that a second writer
// fails neither after the 5 s timeout nor silently; it gives up after the
// 5 s timeout as before when no live holder of another process can be named
// (the lock's holder is a connection of this process, or the system lists
// no locks), and at once after InterruptLockWaits.
//
// Thread-safe: the reporter and the interruption are process-wide.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace strovia::sqlite {

// The process that holds an archive's write lock.
struct LockHolder {
  int Pid = 0;
  std::string Command;   // its command line, spaces between arguments; may be empty
  bool Stopped = false;  // stopped by a signal (Ctrl-Z): it holds the lock until continued
};

// The holder of the write lock of the archive at `path`, when another
// process holds it and the system says which (Linux's /proc/locks); nullopt
// otherwise. Opens no file of the archive: closing a descriptor of a file
// would drop this process's own locks on it.
std::optional<LockHolder> FindWriteLockHolder(const std::string& path);

// "waiting for the archive's write lock, held by process <pid> (<command>)",
// with ", which is stopped; continue it (fg) or end it" for a stopped one.
std::string LockWaitText(const LockHolder& holder);

// Installs `out` as where waits are said, until this is gone (the earlier
// reporter is then back).
class LockWaitReport {
 public:
  explicit LockWaitReport(std::ostream& out);
  LockWaitReport(const LockWaitReport&) = delete;
  LockWaitReport& operator=(const LockWaitReport&) = delete;
  ~LockWaitReport();

 private:
  std::ostream* previous_;
};

// Makes every wait for the lock, now and later, give up at once: a process
// that is ending (a signal) must not wait for a stopped holder.
void InterruptLockWaits();

namespace internal {

// The busy handler of a connection to the archive at `path` (the argument
// is a pointer to that path, alive as long as the connection): SQLite's
// signature.
int WaitForWriteLock(void* path, int tries);

// How long a waiting writer polls before it names the holder, and before it
// gives up when none is named.
inline constexpr std::chrono::milliseconds kNameHolderAfter{1000};
inline constexpr std::chrono::milliseconds kGiveUpUnnamedAfter{5000};

}  // namespace internal

}  // namespace strovia::sqlite
