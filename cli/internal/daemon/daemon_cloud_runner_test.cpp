#include "cli/internal/daemon/daemon_cloud_runner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace strovia::daemon {
namespace {

// Polls `done` until it holds or the tests' patience has passed; whether it
// held.
template <typename F>
bool runnerEventually(F done) {
  const base::Time until = base::Now().Add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(testsupport::kPatience).count());
  while (!done()) {
    if (base::Now().After(until)) return false;
    (void)base::Context::Background().Sleep(base::kMillisecond);
  }
  return true;
}

capture::ReconcileSummary runnerSummary(int64_t n) {
  capture::ReconcileSummary s;
  s.Scanned = n;
  return s;
}

TEST(BackgroundCloudWork, APassWaitsOnlyItsGraceAndRoundsNeverOverlap) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<int64_t> seen;  // the summaries rounds ran with
  const base::Context ctx = base::Context::Background().WithCancel();
  backgroundCloudWork cloud(
      ctx,
      [&](const base::Context&, const capture::ReconcileSummary& s) {
        std::unique_lock<std::mutex> lock(mu);
        seen.push_back(s.Scanned);
        cv.wait(lock, [&] { return released; });
        return CloudRoundOutcome{.Metadata = {{"cloud_heartbeat", "ok"}},
                                 .StatusLine = "artifact backup: state=idle",
                                 .Out = "round " + std::to_string(s.Scanned) + "\n",
                                 .Err = "",
                                 .UploadFailed = false};
      },
      20 * base::kMillisecond);

  // A round that does not end holds its pass for the grace only.
  const base::Time begun = base::Now();
  cloud.Offer(runnerSummary(1));
  EXPECT_GE(base::Now().Sub(begun), 20 * base::kMillisecond);
  EXPECT_TRUE(cloud.Busy());
  EXPECT_FALSE(cloud.Latest().has_value());
  // A pass while it runs starts nothing and does not wait.
  cloud.Offer(runnerSummary(2));

  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(runnerEventually([&] { return !cloud.Busy(); }));
  std::optional<CloudRoundOutcome> got = cloud.Latest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Out, "round 1\n");
  EXPECT_EQ(got->StatusLine, "artifact backup: state=idle");
  // Its lines are printed once; what it recorded stays for later passes.
  got = cloud.Latest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Out, "");
  EXPECT_EQ(got->Metadata.at("cloud_heartbeat"), "ok");

  cloud.Offer(runnerSummary(3));
  ASSERT_TRUE(runnerEventually([&] { return !cloud.Busy(); }));
  EXPECT_EQ(cloud.Latest()->Out, "round 3\n");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 3}));
}

TEST(BackgroundCloudWork, TheEndCancelsARoundInFlight) {
  std::atomic<int> started{0}, cancelled{0};
  const base::Context ctx = base::Context::Background();
  {
    backgroundCloudWork cloud(
        ctx,
        [&](const base::Context& c, const capture::ReconcileSummary&) {
          ++started;
          // A cloud that never answers: only the daemon's end stops it.
          if (!c.Wait()) ++cancelled;
          return CloudRoundOutcome{};
        },
        0);
    cloud.Offer(runnerSummary(1));
    ASSERT_TRUE(runnerEventually([&] { return started.load() == 1; }));
  }
  EXPECT_EQ(cancelled.load(), 1);
}

}  // namespace
}  // namespace strovia::daemon
