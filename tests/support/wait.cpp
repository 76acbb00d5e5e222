/*
 * Polls with a growing pause, and asks the kernel what a thread or child is doing. BlockedIn,
 * WaitsOnFutexIn and Sleeping each judge one fresh reading by SyscallOf, which may be out of date
 * once returned, so they suit WaitUntil, which asks again. ChildExited goes through waitid
 * instead.
 */
#include "tests/support/wait.h"

#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace strovia::testsupport {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
    // Sleeps 1, 2, 4, 8, 16, then 20 ms from there on.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Asked once more after the deadline, so a condition met during the last sleep still counts, and
  // a zero limit still asks once.
  return done();
}

SyscallState SyscallOf(pid_t tid) {
  SyscallState state;
  std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
  std::string line;
  if (!std::getline(in, line)) return state;
  if (line.starts_with("running")) {
    state.kind = SyscallState::Kind::kRunning;
    return state;
  }
  std::istringstream fields(line);
  if (!(fields >> state.number)) return state;
  state.kind = SyscallState::Kind::kBlocked;
  // The arguments are in hexadecimal, unlike the number before them; a shorter line leaves the
  // rest zero.
  for (uint64_t& arg : state.args) {
    std::string word;
    if (!(fields >> word)) break;
    arg = std::stoull(word, nullptr, 16);
  }
  return state;
}

bool BlockedIn(pid_t tid, std::initializer_list<long> numbers) {
  const SyscallState s = SyscallOf(tid);
  return s.kind == SyscallState::Kind::kBlocked &&
         std::find(numbers.begin(), numbers.end(), s.number) != numbers.end();
}

bool BlockedIn(pid_t tid, long number, uint64_t arg0) {
  const SyscallState s = SyscallOf(tid);
  return s.kind == SyscallState::Kind::kBlocked && s.number == number && s.args[0] == arg0;
}

bool WaitsOnFutexIn(pid_t tid, const void* object, size_t size) {
  const SyscallState s = SyscallOf(tid);
  const auto from = reinterpret_cast<uintptr_t>(object);
  return s.kind == SyscallState::Kind::kBlocked && s.number == SYS_futex && s.args[0] >= from &&
         s.args[0] < from + size;
}

bool Sleeping(pid_t tid) {
#ifdef SYS_nanosleep
  return BlockedIn(tid, {SYS_clock_nanosleep, SYS_nanosleep});
#else
  return BlockedIn(tid, {SYS_clock_nanosleep});
#endif
}

bool ChildExited(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when the child still runs, leaving si_pid 0, hence the
  // comparison; WNOWAIT keeps the child reapable.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace strovia::testsupport
