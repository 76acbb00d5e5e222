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

LockHolder Describe(int pid) {
  LockHolder h;
  h.Pid = pid;
  std::string cmdline = ReadWhole(fmt::format("/proc/{}/cmdline", pid));
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  h.Command = std::move(cmdline);
  // The state follows the command name, which is in parentheses and may
  // itself hold any character: it is the first word after the last ')'.
  const std::string stat = ReadWhole(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size()) {
    const char state = stat[close + 2];
    h.Stopped = state == 'T' || state == 't';
  }
  return h;
}

void Say(const LockHolder& holder) {
  std::lock_guard<std::mutex> lock(report_mu);
  if (report_out == nullptr) return;
  if (said == nullptr) said = new std::set<int>();  // lives with the process
  if (!said->insert(holder.Pid).second) return;
  *report_out << LockWaitText(holder) << "\n" << std::flush;
}

}  // namespace

std::optional<LockHolder> FindWriteLockHolder(const std::string& path) {
  struct stat st;
  if (::stat((path + "-shm").c_str(), &st) != 0) return std::nullopt;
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
    if (pid == ::getpid()) return std::nullopt;
    return Describe(pid);
  }
  return std::nullopt;
}

std::string LockWaitText(const LockHolder& holder) {
  std::string text =
      fmt::format("waiting for the archive's write lock, held by process {}", holder.Pid);
  if (!holder.Command.empty()) text += fmt::format(" ({})", holder.Command);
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

void InterruptLockWaits() { interrupted.store(true); }

int internal::WaitForWriteLock(void* arg, int tries) {
  using Clock = std::chrono::steady_clock;
  // One thread waits on one connection at a time: a wait's state is the
  // thread's, begun afresh at each wait's first try.
  thread_local Clock::time_point started;
  thread_local Clock::time_point looked;
  thread_local bool named = false;
  const Clock::time_point now = Clock::now();
  if (tries == 0) {
    started = now;
    looked = Clock::time_point();
    named = false;
  }
  if (interrupted.load()) return 0;
  const auto waited = now - started;
  if (waited >= kNameHolderAfter && now - looked >= kNameHolderAfter) {
    looked = now;
    // The holder is looked for again every second: one that ends lets the
    // lock go, and the next one may be another process.
    const std::optional<LockHolder> holder =
        FindWriteLockHolder(*static_cast<const std::string*>(arg));
    named = holder.has_value();
    if (holder) Say(*holder);
  }
  if (!named && waited >= kGiveUpUnnamedAfter) return 0;
  // Short polls: the lock is taken by whoever asks first once it is free,
  // and a walk leaves it free for a moment only.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + 2 * tries, 20)));
  return 1;
}

}  // namespace strovia::sqlite
