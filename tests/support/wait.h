// For tests: waiting for a condition instead of for a fixed time. A fixed
// sleep before a negative check ("the lock is still held", "the child has not
// exited") checks nothing on a machine slow enough that the other side has
// not got there yet; these wait until it provably has.
//
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return done.load(); })) << "the worker never
//   finished"; ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::WaitsOnFutexIn(tid,
//   &pool, sizeof pool); }));
//
// The /proc readers work for the threads of this process (by gettid()) and for
// its child processes (by pid), on Linux.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace strovia::testsupport {

// How long a test waits for what should come at once: generous for a
// sanitized build on a machine whose load is several times its cores (a
// request that takes a second alone has been seen to take 20 there), and
// used up only when it never comes. A test never asserts that something
// came sooner: where "soon" is the point, the test makes the slow way
// impossible within this patience (a server time-out of an hour, a stand-in
// that holds until released) or counts what was done instead of timing it.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

// Calls `done` until it returns true (at first every millisecond, then up to
// every 20 ms) or `limit` has passed; returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// What the kernel says a thread or process is doing (/proc/<tid>/syscall).
struct SyscallState {
  enum class Kind { kGone, kRunning, kBlocked };
  Kind kind = Kind::kGone;
  long number = -1;  // the system call it is blocked in; -1 when blocked outside one
  std::array<uint64_t, 6> args{};
};
SyscallState SyscallOf(pid_t tid);

// Blocked in one of the system calls `numbers`.
bool BlockedIn(pid_t tid, std::initializer_list<long> numbers);
// Blocked in system call `number` whose first argument is `arg0` (a read on
// one descriptor, say).
bool BlockedIn(pid_t tid, long number, uint64_t arg0);
// Blocked in a futex wait on a word inside the `size` bytes at `object`: a
// mutex or condition variable that is a member of that object.
bool WaitsOnFutexIn(pid_t tid, const void* object, size_t size);
// Asleep in nanosleep or clock_nanosleep.
bool Sleeping(pid_t tid);
// Whether a child process has exited; it is left to be reaped.
bool ChildExited(pid_t pid);

}  // namespace strovia::testsupport
