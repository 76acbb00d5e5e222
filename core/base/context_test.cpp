/*
 * Checks how the end of a context spreads, which reason it reports and how blocked threads wake.
 * Deadline rules run on a clock moved by hand, so they need no real waiting. The tests with
 * threads first wait until the sleeping thread is seen inside a futex call, so that cancelling
 * meets a real sleeper and not one that has yet to start.
 */
#include "core/base/context.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/clock.h"
#include "tests/support/wait.h"

namespace strovia::base {
namespace {

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.HasDeadline());
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = parent.WithCancel();

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  // A status that is false carries an error; the fatal check guards the error() calls after it.
  ASSERT_FALSE(grandchild.Err());
  EXPECT_TRUE(Is(grandchild.Err().error(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().error().message(), "context canceled");

  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(parent.WithCancel().Done());  // born cancelled
  child.Cancel();                           // idempotent
  EXPECT_TRUE(Is(child.Err().error(), ErrCanceled));
}

TEST(Context, DeadlineOnAGivenClock) {
  testsupport::FakeClock clock(Time::Unix(1000));
  Context ctx = Context::Background().WithTimeout(5 * kSecond, clock);
  EXPECT_TRUE(ctx.HasDeadline());
  // The clock starts at 1000, so five seconds more gives 1005; the later request for an hour would
  // give 4600 and loses to it.
  EXPECT_EQ(ctx.Deadline(), Time::Unix(1005));
  Context child = ctx.WithCancel();
  Context later = ctx.WithTimeout(kHour, clock);  // the parent's earlier deadline holds
  EXPECT_EQ(later.Deadline(), Time::Unix(1005));

  clock.Advance(4 * kSecond);
  EXPECT_FALSE(ctx.Done());
  // This brings the clock to exactly 1005, which already counts as past the deadline.
  clock.Advance(kSecond);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(later.Err().error(), ErrDeadlineExceeded));
  ctx.Cancel();  // the first reason stays
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));

  // A negative timeout lies in the past, so the context is expired as soon as it is made.
  EXPECT_TRUE(Context::Background().WithTimeout(-kSecond, clock).Done());
}

// A thread about to call a blocking function: the test waits until it sits in
// a futex wait past that point.
struct AboutToBlock {
  std::atomic<pid_t> tid{0};
  // This must run on the thread that is going to block, since it records the caller's own id; zero
  // means it has not run yet.
  void Now() { tid = ::gettid(); }
  bool Blocked() const { return tid != 0 && testsupport::BlockedIn(tid, {SYS_futex}); }
};

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  AboutToBlock sleeper;
  std::thread canceller([&] {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return sleeper.Blocked(); }));
    ctx.Cancel();
  });
  sleeper.Now();
  auto st = ctx.Sleep(60 * kSecond);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));

  // A sleep that runs its full time with the context still live returns OK.
  EXPECT_TRUE(Context::Background().WithCancel().Sleep(kMillisecond));
}

// Wait ends when the context or one of its ancestors is cancelled, and at a
// deadline; many waiters on one context all wake.
TEST(Context, WaitEndsWithTheContext) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  // The vector has its full size before any thread starts, because each thread keeps a reference
  // to its element and growth would move them.
  std::vector<AboutToBlock> waiting(8);
  for (AboutToBlock& w : waiting) {
    waiters.emplace_back([&] {
      w.Now();
      // Waiting on the child while the root is cancelled shows that the wake-up passes down the
      // tree to all eight threads.
      if (Is(child.Wait().error(), ErrCanceled)) ++woken;
    });
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return std::all_of(waiting.begin(), waiting.end(),
                       [](const AboutToBlock& w) { return w.Blocked(); });
  }));
  root.Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);

  // This one uses the system clock, so it takes about 20 real milliseconds.
  auto st = Context::Background().WithTimeout(20 * kMillisecond).Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace strovia::base
