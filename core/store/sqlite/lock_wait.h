// How the archive's connections wait for its write lock, which one process
// holds at a time.
//
//   sqlite::LockWaitReport report(err);  // for as long as `err` lives
//   ... every store of the process now says who keeps a writer waiting ...
//
//   sqlite::LockWaitLimit limit;  // a caller that answers someone: 5 s at most
//   auto done = Write(store);
//   if (!done) return sqlite::NameLockHolder(done.error());
//
// A writer that meets the lock taken polls for it. After a second of waiting
// it looks for the holder (the process whose lock on the archive's
// shared-memory file is the write lock, as /proc/locks lists it) and says
// once per holder which process that is, by id and program name (never its
// arguments, which may carry a token), through the reporter installed here.
// It waits on while that holder lives, however long (a process stopped with
// Ctrl-Z holds the lock until it is continued), so that a second writer
// fails neither after the 5 s timeout nor silently. A holder seen once is
// waited for as long as it lives, through the moments between its
// transactions when the lock is free but taken again before this writer's
// next try; once it ends, the writer tries once more before it fails. It
// gives up after the 5 s timeout as before when no live holder of another
// process can be named (the lock's holder is a connection of this process,
// or the system lists no locks), at once after InterruptLockWaits, and
// after the limit of a LockWaitLimit that the waiting thread runs under; such
// a bounded wait says nothing as it waits, its caller's failure names the
// holder (NameLockHolder).
//
// Thread-safe: the reporter and the interruption are process-wide, a limit
// is its thread's.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::sqlite {

// The process that holds an archive's write lock.
struct LockHolder {
  int Pid = 0;
  std::string Program;   // its program name as the system keeps it; may be empty
  bool Stopped = false;  // stopped by a signal (Ctrl-Z): it holds the lock until continued
};

// The holder of the write lock of the archive at `path`, when another
// process holds it and the system says which (Linux's /proc/locks); nullopt
// otherwise. Opens no file of the archive: closing a descriptor of a file
// would drop this process's own locks on it.
std::optional<LockHolder> FindWriteLockHolder(const std::string& path);

// "waiting for the archive's write lock, held by process <pid> (<program>)",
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

// Says `line` where waits are said, when a LockWaitReport is installed:
// what else a user of the archive should know as it waits, such as a
// writer's upgrade of the layout.
void SayArchiveNotice(std::string_view line);

// Makes every wait for the lock, now and later, give up at once: a process
// that is ending (a signal) must not wait for a stopped holder.
void InterruptLockWaits();

// How long a caller that answers someone (an agent's tool call, a request
// of the desktop application) waits for the lock.
inline constexpr std::chrono::milliseconds kAnsweringLockWait{5000};

// Bounds every wait of this thread for the write lock to `limit`, live
// holder or not, while this lives. Limits nest; the innermost holds.
class LockWaitLimit {
 public:
  explicit LockWaitLimit(std::chrono::milliseconds limit = kAnsweringLockWait);
  LockWaitLimit(const LockWaitLimit&) = delete;
  LockWaitLimit& operator=(const LockWaitLimit&) = delete;
  ~LockWaitLimit();

  std::chrono::milliseconds limit() const { return limit_; }
  // The calling thread's innermost limit, or null.
  static const LockWaitLimit* Current();
  // The live holder that the last wait given up under this limit had named.
  const std::optional<LockHolder>& gaveUpOn() const { return gave_up_on_; }
  void gaveUpOn(const LockHolder& holder) { gave_up_on_ = holder; }

 private:
  LockWaitLimit* previous_;
  std::chrono::milliseconds limit_;
  std::optional<LockHolder> gave_up_on_;
};

// `err` with "; the archive's write lock is held by process <pid>
// (<program>)" added when a wait of this thread, under its innermost
// LockWaitLimit, gave up on a holder it had named; `err` unchanged
// otherwise, and when it names the holder already. The result still
// unwraps to `err`, and carries the LockHolder (base::As<LockHolder>).
base::Error NameLockHolder(const base::Error& err);

// Whether `err` says the archive's write lock could not be had (SQLite's
// busy, or a holder named): the archive is busy, not the request wrong.
bool ArchiveBusy(const base::Error& err);

namespace internal {

// The busy handler of a connection to the archive at `path` (the argument
// is a pointer to that path, alive as long as the connection): SQLite's
// signature.
int WaitForWriteLock(void* path, int tries);

// How long a waiting writer polls before it names the holder, and before it
// gives up when none is named.
inline constexpr std::chrono::milliseconds kNameHolderAfter{1000};
inline constexpr std::chrono::milliseconds kGiveUpUnnamedAfter{5000};

// What a look for the write lock's holder found.
struct LockLook {
  enum class By { kNoOne, kThisProcess, kOther };
  By by = By::kNoOne;
  LockHolder holder;  // when kOther
};

// One wait's decisions, fed with the clock and what each look found; the
// busy handler does the looking and the sleeping.
class LockWait {
 public:
  using Clock = std::chrono::steady_clock;
  LockWait(Clock::time_point start, std::optional<std::chrono::milliseconds> limit)
      : start_(start), limit_(limit) {}

  // Whether the holder is to be looked for at `now`.
  bool LookDue(Clock::time_point now) const;
  // The holder named before, to be asked whether it still lives.
  const std::optional<LockHolder>& holder() const { return holder_; }
  // What the look at `now` found; `named_lives` says whether the holder
  // named before still lives (asked only when there is one).
  void Looked(Clock::time_point now, const LockLook& look, bool named_lives);
  // Whether to try for the lock again at `now`; false gives up.
  bool TryAgain(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::optional<std::chrono::milliseconds> limit_;
  Clock::time_point looked_{};
  bool ever_looked_ = false;
  std::optional<LockHolder> holder_;  // a live holder of another process
  bool one_more_ = false;             // the holder ended: one more try before giving up
};

}  // namespace internal

}  // namespace strovia::sqlite
