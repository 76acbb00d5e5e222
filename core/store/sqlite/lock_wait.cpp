#include "core/store/sqlite/lock_wait.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/base/sql/sql.h"

namespace strovia::sqlite {

namespace {

// SQLite's write-ahead-log write lock: an exclusive lock on this byte of the
// shared-memory file (the first of its lock bytes).
constexpr long long kWalWriteLockByte = 120;

std::mutex report_mu;
std::ostream* report_out = nullptr;  // guarded by report_mu
std::set<int>* said = nullptr;       // holders said, guarded by report_mu
std::atomic<bool> interrupted{false};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter of a process ('R', 'S', 'T', 'Z', ...), 0 when it is gone.
char ProcessState(int pid) {
  // The state follows the command name, which is in parentheses and may
  // itself hold any character: it is the first word after the last ')'.
  const std::string stat = ReadWhole(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

bool Lives(int pid) {
  const char state = ProcessState(pid);
  return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

// By program name only: a command line may carry a token ("--token=..."),
// and this text goes to standard error and the daemon's log.
LockHolder Describe(int pid) {
  LockHolder h;
  h.Pid = pid;
  std::string name = ReadWhole(fmt::format("/proc/{}/comm", pid));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  // Another account's process names itself: nothing of it may steer the
  // terminal that shows this line.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  h.Program = std::move(name);
  const char state = ProcessState(pid);
  h.Stopped = state == 'T' || state == 't';
  return h;
}

void Say(const LockHolder& holder) {
  std::lock_guard<std::mutex> lock(report_mu);
  if (report_out == nullptr) return;
  if (said == nullptr) said = new std::set<int>();  // lives with the process
  if (!said->insert(holder.Pid).second) return;
  *report_out << LockWaitText(holder) << "\n" << std::flush;
}

internal::LockLook LookForHolder(const std::string& path) {
  using By = internal::LockLook::By;
  struct stat st;
  if (::stat((path + "-shm").c_str(), &st) != 0) return {};
  const std::string file =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: POSIX  ADVISORY  WRITE 19207 fe:00:10953186 120 120"; a lock a
    // process waits for has "->" after the number.
    std::istringstream words(line);
    std::string number, kind, mode, access, pid_text, where, start, end;
    if (!(words >> number >> kind)) continue;
    if (kind == "->") continue;
    if (!(words >> mode >> access >> pid_text >> where >> start >> end)) continue;
    if (kind != "POSIX" || access != "WRITE" || where != file) continue;
    long long first = 0, last = 0;
    if (std::sscanf(start.c_str(), "%lld", &first) != 1) continue;
    if (end == "EOF") {
      last = kWalWriteLockByte;
    } else if (std::sscanf(end.c_str(), "%lld", &last) != 1) {
      continue;
    }
    if (first > kWalWriteLockByte || last < kWalWriteLockByte) continue;
    int pid = 0;
    if (std::sscanf(pid_text.c_str(), "%d", &pid) != 1 || pid <= 0) continue;
    // A connection of this process is no other process to wait for.
    if (pid == ::getpid()) return {By::kThisProcess, {}};
    return {By::kOther, Describe(pid)};
  }
  return {};
}

}  // namespace

std::optional<LockHolder> FindWriteLockHolder(const std::string& path) {
  internal::LockLook look = LookForHolder(path);
  if (look.by != internal::LockLook::By::kOther) return std::nullopt;
  return std::move(look.holder);
}

std::string LockWaitText(const LockHolder& holder) {
  std::string text =
      fmt::format("waiting for the archive's write lock, held by process {}", holder.Pid);
  if (!holder.Program.empty()) text += fmt::format(" ({})", holder.Program);
  if (holder.Stopped) text += ", which is stopped; continue it (fg) or end it";
  return text;
}

LockWaitReport::LockWaitReport(std::ostream& out) {
  std::lock_guard<std::mutex> lock(report_mu);
  previous_ = report_out;
  report_out = &out;
}

LockWaitReport::~LockWaitReport() {
  std::lock_guard<std::mutex> lock(report_mu);
  report_out = previous_;
}

void SayArchiveNotice(std::string_view line) {
  std::lock_guard<std::mutex> lock(report_mu);
  if (report_out == nullptr) return;
  *report_out << line << "\n" << std::flush;
}

void InterruptLockWaits() { interrupted.store(true); }

namespace {

thread_local LockWaitLimit* tls_limit = nullptr;

}  // namespace

LockWaitLimit::LockWaitLimit(std::chrono::milliseconds limit)
    : previous_(tls_limit), limit_(limit) {
  tls_limit = this;
}

LockWaitLimit::~LockWaitLimit() { tls_limit = previous_; }

const LockWaitLimit* LockWaitLimit::Current() { return tls_limit; }

base::Error NameLockHolder(const base::Error& err) {
  if (tls_limit == nullptr || !tls_limit->gaveUpOn()) return err;
  // Named once, by whichever layer names it first.
  if (base::As<LockHolder>(err) != nullptr) return err;
  const LockHolder& holder = *tls_limit->gaveUpOn();
  std::string text =
      fmt::format("{}; the archive's write lock is held by process {}", err.message(), holder.Pid);
  if (!holder.Program.empty()) text += fmt::format(" ({})", holder.Program);
  return base::WithPayload(std::move(text), holder, err);
}

bool ArchiveBusy(const base::Error& err) {
  return base::As<LockHolder>(err) != nullptr || sql::ErrorCode(err) == SQLITE_BUSY;
}

namespace internal {

bool LockWait::LookDue(Clock::time_point now) const {
  return now - start_ >= kNameHolderAfter && (!ever_looked_ || now - looked_ >= kNameHolderAfter);
}

void LockWait::Looked(Clock::time_point now, const LockLook& look, bool named_lives) {
  looked_ = now;
  ever_looked_ = true;
  switch (look.by) {
    case LockLook::By::kOther:
      holder_ = look.holder;
      one_more_ = false;
      return;
    case LockLook::By::kThisProcess:
      // No other process to wait for: the unnamed timeout holds.
      holder_.reset();
      return;
    case LockLook::By::kNoOne:
      // Between two transactions of the holder, or after its last: the
      // lock was taken again before this writer's try, by the holder while
      // it lives; once it has ended the lock is free for one more try.
      if (holder_ && !named_lives) {
        holder_.reset();
        one_more_ = true;
      }
      return;
  }
}

bool LockWait::TryAgain(Clock::time_point now) {
  const auto waited = now - start_;
  if (limit_ && waited >= *limit_) return false;
  if (holder_) return true;
  if (one_more_) {
    one_more_ = false;
    return true;
  }
  return waited < kGiveUpUnnamedAfter;
}

int WaitForWriteLock(void* arg, int tries) {
  using Clock = LockWait::Clock;
  // One thread waits on one connection at a time: a wait's state is the
  // thread's, begun afresh at each wait's first try.
  thread_local std::optional<LockWait> wait;
  const Clock::time_point now = Clock::now();
  if (tries == 0 || !wait) {
    std::optional<std::chrono::milliseconds> limit;
    if (tls_limit != nullptr) limit = tls_limit->limit();
    wait.emplace(now, limit);
  }
  if (interrupted.load()) return 0;
  if (wait->LookDue(now)) {
    // The holder is looked for again every second: one that ends lets the
    // lock go, and the next one may be another process.
    const LockLook look = LookForHolder(*static_cast<const std::string*>(arg));
    const bool named_lives =
        look.by == LockLook::By::kNoOne && wait->holder() && Lives(wait->holder()->Pid);
    wait->Looked(now, look, named_lives);
    // A bounded wait names the holder in its failure instead: a caller that
    // answers someone has one message for it.
    if (look.by == LockLook::By::kOther && tls_limit == nullptr) Say(look.holder);
  }
  if (!wait->TryAgain(now)) {
    if (tls_limit != nullptr && wait->holder()) tls_limit->gaveUpOn(*wait->holder());
    return 0;
  }
  // Short polls: the lock is taken by whoever asks first once it is free,
  // and a walk leaves it free for a moment only.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + 2 * tries, 20)));
  return 1;
}

}  // namespace internal

}  // namespace strovia::sqlite
