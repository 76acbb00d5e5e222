/*
 * Takes a thread and a child process through known waits and checks that the readers see each one.
 * Each negative check on them follows a WaitUntil that has seen the other side arrive, so it
 * cannot pass merely because that side is slow.
 */
#include "tests/support/wait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace strovia::testsupport {
namespace {

TEST(WaitTest, WaitUntilGivesTheLastAnswer) {
  int calls = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitUntil([] { return false; }, std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// What /proc tells of a thread: where it waits, and nothing once it is gone.
TEST(WaitTest, SeesWhereAThreadIsBlocked) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // Zero until the thread has stored its id, which the first wait below checks before looking it
  // up.
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = ::gettid();
    char c;
    (void)!::read(fds[0], &c, 1);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  ASSERT_TRUE(WaitUntil(
      [&] { return tid != 0 && BlockedIn(tid, SYS_read, static_cast<uint64_t>(fds[0])); }));
  // Same call, other descriptor: the first argument must tell them apart.
  EXPECT_FALSE(BlockedIn(tid, SYS_read, static_cast<uint64_t>(fds[1])));
  EXPECT_FALSE(WaitsOnFutexIn(tid, &cv, sizeof cv));

  // One byte ends the read and lets the thread go on to the condition variable.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return WaitsOnFutexIn(tid, &cv, sizeof cv); }));
  EXPECT_FALSE(WaitsOnFutexIn(tid, &mu, sizeof mu));
  EXPECT_FALSE(Sleeping(tid));
  {
    // Changed under the mutex, so the thread cannot miss it between testing the predicate and
    // going to sleep.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(SyscallOf(tid).kind, SyscallState::Kind::kGone);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WaitTest, FollowsAChildFromReadToSleepToExit) {
  // exec keeps the process id, so the same pid is seen first in the shell's read on descriptor 0,
  // then in sleep.
  ChildProcess child("/bin/sh", {"-c", "read line; exec sleep 60"});
  EXPECT_TRUE(WaitUntil([&] { return BlockedIn(child.pid(), SYS_read, 0); }));
  EXPECT_FALSE(Sleeping(child.pid()));
  child.Write("go\n");
  EXPECT_TRUE(WaitUntil([&] { return Sleeping(child.pid()); }));
  EXPECT_FALSE(ChildExited(child.pid()));
  child.Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return ChildExited(child.pid()); }));
  // Asked again because a first call that reaped the child would make this one false.
  EXPECT_TRUE(ChildExited(child.pid())) << "reaping is left to the owner";
}

}  // namespace
}  // namespace strovia::testsupport
