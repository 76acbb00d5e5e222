/*
 * Checks the queue's order, capacity, close and timeout, mostly on one thread, where limits of 0
 * keep the outcome free of scheduling. One test puts a receiver on a second thread.
 */
#include "core/events/queue.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace strovia::events {
namespace {

// For what comes at once: long enough for a loaded machine.
constexpr base::Duration kQueueWait =
    std::chrono::duration_cast<std::chrono::nanoseconds>(testsupport::kPatience).count();

TEST(QueueTest, OffersUpToCapacityAndKeepsOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryOffer(1));
  EXPECT_TRUE(q.TryOffer(2));
  EXPECT_FALSE(q.TryOffer(3)) << "a full queue refuses without waiting";
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_TRUE(q.TryOffer(4)) << "a taken place is free again";
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), 4);
  // A zero limit polls the now empty queue. A plain Receive would block here, since the queue is
  // open and nobody offers.
  EXPECT_EQ(q.ReceiveFor(0).status, ReceiveStatus::kTimeout);
}

TEST(QueueTest, CloseKeepsQueuedValuesAndHappensOnce) {
  Queue<int> q(4);
  ASSERT_TRUE(q.TryOffer(7));
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close()) << "only the first close closes";
  EXPECT_FALSE(q.TryOffer(8)) << "a closed queue takes nothing";
  Received<int> first = q.ReceiveFor(0);
  EXPECT_EQ(first.status, ReceiveStatus::kValue);
  EXPECT_EQ(first.value, 7);
  EXPECT_EQ(q.ReceiveFor(0).status, ReceiveStatus::kClosed);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

// Holds however the threads interleave: if the offer and the close both come before the first
// Receive, the queued 5 is still handed out before the end shows.
TEST(QueueTest, WaitingReceiverWakesForValueAndForClose) {
  auto q = std::make_shared<Queue<int>>(1);
  Receiver<int> r(q);
  std::optional<int> got;
  Received<int> end;
  std::thread receiver([&] {
    got = r.Receive();
    end = r.ReceiveFor(kQueueWait);
  });
  ASSERT_TRUE(q->TryOffer(5));
  // The second wait ends by the close, well before its limit.
  ASSERT_TRUE(q->Close());
  // The thread writes got and end without a lock, so they may be read only after the join.
  receiver.join();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(end.status, ReceiveStatus::kClosed);
}

TEST(QueueTest, ReceiveForTimesOutOnAnOpenEmptyQueue) {
  Receiver<int> r(std::make_shared<Queue<int>>(3));
  EXPECT_EQ(r.capacity(), 3u);
  EXPECT_EQ(r.ReceiveFor(10 * base::kMillisecond).status, ReceiveStatus::kTimeout);
  EXPECT_EQ(r.TryReceive().status, ReceiveStatus::kTimeout);
}

}  // namespace
}  // namespace strovia::events
