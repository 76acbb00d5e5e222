#include "core/base/parallel.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::base {
namespace {

// Every index is called once, by at most `threads` threads (never more than
// there are items), and all calls are done when it returns.
TEST(ForEachIndexTest, CallsEveryIndexOnceOnAtMostTheThreadsAsked) {
  struct Case {
    size_t count, threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 8}, Case{5, 0}, Case{5, 1}, Case{3, 8}, Case{64, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.threads << " threads");
    std::vector<std::atomic<int>> calls(c.count);
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    ForEachIndex(c.count, c.threads, [&](size_t i) {
      // Long enough that helpers get items of their own.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++calls[i];
      std::lock_guard lock(mu);
      ran_on.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_LE(ran_on.size(), std::max<size_t>(1, std::min(c.threads, c.count)));
    if (c.count > 0 && c.threads <= 1) {
      EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// A slow item does not keep the others waiting behind it: the rest are
// taken by the other threads meanwhile.
TEST(ForEachIndexTest, ASlowItemHoldsUpOnlyItsOwnThread) {
  std::atomic<bool> slow_done{false};
  std::atomic<int> done_before_slow{0};
  ForEachIndex(9, 2, [&](size_t i) {
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      slow_done = true;
      return;
    }
    if (!slow_done) ++done_before_slow;
  });
  EXPECT_EQ(done_before_slow.load(), 8);
}

}  // namespace
}  // namespace strovia::base
