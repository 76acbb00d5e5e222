#include "core/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace strovia::base {
namespace {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time t) : now_(t.UnixNanoseconds()) {}
  Time Now() const override { return Time::UnixNano(now_.load()); }
  void Advance(Duration d) { now_ += d; }

 private:
  std::atomic<int64_t> now_;
};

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
  FakeClock clock(Time::Unix(1000));
  Context ctx = Context::Background().WithTimeout(5 * kSecond, clock);
  EXPECT_TRUE(ctx.HasDeadline());
  EXPECT_EQ(ctx.Deadline(), Time::Unix(1005));
  Context child = ctx.WithCancel();
  Context later = ctx.WithTimeout(kHour, clock);  // the parent's earlier deadline holds
  EXPECT_EQ(later.Deadline(), Time::Unix(1005));

  clock.Advance(4 * kSecond);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(kSecond);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(later.Err().error(), ErrDeadlineExceeded));
  ctx.Cancel();  // the first reason stays
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));

  EXPECT_TRUE(Context::Background().WithTimeout(-kSecond, clock).Done());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  auto st = ctx.Sleep(60 * kSecond);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));

  EXPECT_TRUE(Context::Background().WithCancel().Sleep(kMillisecond));
}

// Wait ends when the context or one of its ancestors is cancelled, and at a
// deadline; many waiters on one context all wake.
TEST(Context, WaitEndsWithTheContext) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (Is(child.Wait().error(), ErrCanceled)) ++woken;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  root.Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);

  auto st = Context::Background().WithTimeout(20 * kMillisecond).Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace strovia::base
