/*
 * Runs a bus through publishing, fan-out and the three ways a subscription stops being served: a
 * full queue, the end of its context, and the loss of the bus itself. A fixed clock makes the
 * stamped time comparable as text. Publications reach the queues before Publish returns, so tests
 * read them back at once without waiting. A close caused by a context comes from a detached
 * watcher thread, so those checks wait up to a bound. The last tests follow the watcher threads
 * themselves and publish from several threads at once.
 */
#include "core/events/bus.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clock.h"
#include "tests/support/wait.h"

namespace strovia::events {
namespace {

// For what comes at once: long enough for a loaded machine.
constexpr base::Duration kBoundedWait =
    std::chrono::duration_cast<std::chrono::nanoseconds>(testsupport::kPatience).count();

// 2026-12-13T20:54:00.75Z, held as 21:54:00.75 at +01:00.
const testsupport::FakeClock kClock(base::Time::Unix(1797195240, 750'000'000).WithOffset(3600));

Payload Imported(std::string session_id) {
  return Payload{{"sessionId", json::Node::String(std::move(session_id))},
                 {"source", json::Node::String("codex")}};
}

// Everything the receiver holds, up to and including the close.
struct Drained {
  std::vector<std::string> ids;
  bool closed = false;
};
// Never blocks, since it only uses TryReceive. A queue that is empty but open ends the loop with
// closed left false; a closed queue gives up its remaining values first and only then reports the
// close.
Drained DrainNow(const Receiver<Envelope>& r) {
  Drained d;
  for (;;) {
    Received<Envelope> got = r.TryReceive();
    if (got.status != ReceiveStatus::kValue) {
      d.closed = got.status == ReceiveStatus::kClosed;
      return d;
    }
    d.ids.push_back(got.value->ID);
  }
}

// Both ends are included: Ids(2, 2) is just "evt_2".
std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> ids;
  for (int i = first; i <= last; ++i) ids.push_back("evt_" + std::to_string(i));
  return ids;
}

TEST(BusTest, PublishStampsIdsAndTimeEvenWithoutSubscribers) {
  Bus bus(kClock);
  Envelope first = bus.Publish(kSessionImported, Imported("s1"));
  Envelope second = bus.Publish(kDaemonReconciled, {{"scanned", json::Node::Int(3)}});
  EXPECT_EQ(first.ID, "evt_1");
  EXPECT_EQ(second.ID, "evt_2");
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(second.Type, "daemon.reconciled");
  // The stamp is UTC in whole seconds: the clock's +01:00 offset is taken out and the .75 is cut
  // off, not rounded up to 20:54:01.
  EXPECT_EQ(first.EmittedAt, "2026-12-13T20:54:00Z");
  EXPECT_EQ(json::Marshal(first).value(),
            R"({"version":1,"id":"evt_1","type":"session.imported",)"
            R"("emittedAt":"2026-12-13T20:54:00Z","payload":{"sessionId":"s1","source":"codex"}})");
}

TEST(BusTest, SubscribersReceiveInOrderAndShareThePayload) {
  Bus bus(kClock);
  auto ctx = base::Context::Background().WithCancel();
  Receiver<Envelope> a = bus.Subscribe(ctx);
  Receiver<Envelope> b = bus.Subscribe(ctx);
  // Written as a number, not as kSubscriberBuffer, so a change of the constant shows up here.
  EXPECT_EQ(a.capacity(), 32u);
  Envelope sent = bus.Publish(kSessionImported, Imported("s1"));
  bus.Publish(kSessionImported, Imported("s2"));

  std::optional<Envelope> a1 = a.Receive();
  std::optional<Envelope> b1 = b.Receive();
  ASSERT_TRUE(a1 && b1);
  EXPECT_EQ(a1->ID, "evt_1");
  // Compares the shared pointers, not what they point to: equal text in a second map would fail.
  EXPECT_EQ(a1->Payload, sent.Payload) << "one map shared by every copy";
  EXPECT_EQ(b1->Payload, sent.Payload);
  EXPECT_EQ(DrainNow(a).ids, Ids(2, 2));
  EXPECT_EQ(DrainNow(b).ids, Ids(2, 2));
  ctx.Cancel();
}

TEST(BusTest, FullQueueDropsOnlyTheSlowSubscriber) {
  Bus bus(kClock);
  auto ctx = base::Context::Background().WithCancel();
  Receiver<Envelope> slow = bus.Subscribe(ctx);
  Receiver<Envelope> reader = bus.Subscribe(ctx);
  std::vector<std::string> read;
  // 32 publications fill the slow queue, the 33rd finds it full and drops it, and the 34th shows
  // that the bus goes on afterwards. The reader is emptied each round, so its queue never holds
  // more than one.
  for (int i = 1; i <= 34; ++i) {
    bus.Publish(kSessionImported, Imported("s"));
    std::vector<std::string> got = DrainNow(reader).ids;
    read.insert(read.end(), got.begin(), got.end());
  }
  Drained d = DrainNow(slow);
  EXPECT_EQ(d.ids, Ids(1, 32)) << "the 33rd publication found no place";
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(read, Ids(1, 34)) << "a subscriber that keeps up is untouched";

  // The dropped subscriber's context ending later touches nothing: the bus
  // goes on serving the one that remains.
  ctx.Cancel();
  // Both subscriptions share this context. The slow one's watcher finds its queue already gone
  // from the set and leaves it alone; the reader's watcher does the closing, on its own thread,
  // hence the bounded wait.
  Received<Envelope> end = reader.ReceiveFor(kBoundedWait);
  EXPECT_EQ(end.status, ReceiveStatus::kClosed);
  EXPECT_EQ(bus.Publish(kSessionImported, Imported("s")).ID, "evt_35");
}

TEST(BusTest, EndingTheContextClosesTheQueue) {
  Bus bus(kClock);
  auto live = base::Context::Background().WithCancel();
  auto ending = base::Context::Background().WithCancel();
  Receiver<Envelope> stays = bus.Subscribe(live);
  Receiver<Envelope> leaves = bus.Subscribe(ending);
  bus.Publish(kSessionImported, Imported("s1"));
  ending.Cancel();

  Received<Envelope> kept = leaves.ReceiveFor(kBoundedWait);
  ASSERT_EQ(kept.status, ReceiveStatus::kValue) << "what arrived before the end stays";
  EXPECT_EQ(kept.value->ID, "evt_1");
  // This wait must come before the next publication: until the watcher has removed the queue,
  // evt_2 could still be offered to it.
  EXPECT_EQ(leaves.ReceiveFor(kBoundedWait).status, ReceiveStatus::kClosed);

  bus.Publish(kSessionImported, Imported("s2"));
  EXPECT_EQ(leaves.TryReceive().status, ReceiveStatus::kClosed);
  EXPECT_EQ(DrainNow(stays).ids, Ids(1, 2));
  live.Cancel();
}

// The queue joins the subscribers before its watcher starts, so even a context that has already
// ended is handled by the watcher. The close may therefore come a moment after Subscribe returns.
TEST(BusTest, ContextEndedBeforeSubscribingClosesAtOnce) {
  Bus bus(kClock);
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Receiver<Envelope> r = bus.Subscribe(ctx);
  EXPECT_EQ(r.ReceiveFor(kBoundedWait).status, ReceiveStatus::kClosed);
}

TEST(BusTest, ContextDeadlineEndsTheSubscription) {
  Bus bus(kClock);
  auto ctx = base::Context::Background().WithTimeout(20 * base::kMillisecond);
  Receiver<Envelope> r = bus.Subscribe(ctx);
  EXPECT_EQ(r.ReceiveFor(kBoundedWait).status, ReceiveStatus::kClosed);
}

TEST(BusTest, DestroyingTheBusLeavesSubscriptionsToEndSafely) {
  auto ctx = base::Context::Background().WithCancel();
  // Optional so that it can be filled inside the block and still be read after the bus is gone.
  std::optional<Receiver<Envelope>> r;
  {
    std::unique_ptr<Bus> bus = NewBus();
    r = Subscribe(bus.get(), ctx);
    Publish(bus.get(), kHeartbeat, {});
  }
  ctx.Cancel();
  EXPECT_EQ(r->ReceiveFor(kBoundedWait).value->ID, "evt_1");
  EXPECT_EQ(r->ReceiveFor(kBoundedWait).status, ReceiveStatus::kClosed);
}

#ifdef __linux__
// The ids of this process's threads. Watchers of earlier tests may still be
// ending while a test starts, so a test follows the threads it started by id
// rather than by counting all of them.
std::set<std::string> ThreadIds() {
  // Linux lists one directory per thread here, named by the thread's id.
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// The set algorithms need sorted input, which std::set gives.
std::set<std::string> Without(const std::set<std::string>& all, const std::set<std::string>& gone) {
  std::set<std::string> rest;
  std::ranges::set_difference(all, gone, std::inserter(rest, rest.end()));
  return rest;
}

std::set<std::string> StillRunning(const std::set<std::string>& ids) {
  std::set<std::string> running;
  std::ranges::set_intersection(ids, ThreadIds(), std::inserter(running, running.end()));
  return running;
}
#endif

TEST(BusTest, WatcherThreadsEndWithTheirContexts) {
#ifndef __linux__
  GTEST_SKIP() << "counts the threads of this process through /proc";
#else
  // Must be taken before the first Subscribe, or the watchers would be subtracted along with the
  // older threads.
  const std::set<std::string> before = ThreadIds();
  std::vector<base::Context> contexts;
  std::set<std::string> watchers;
  {
    Bus bus(kClock);
    for (int i = 0; i < 8; ++i) {
      contexts.push_back(base::Context::Background().WithCancel());
      // The receiver is discarded at once; the bus state and the watcher still hold the queue.
      bus.Subscribe(contexts.back());
    }
    // Fill every queue and drop every subscriber: a dropped subscriber's
    // watcher still waits for its context, and must end with it.
    for (size_t i = 0; i <= kSubscriberBuffer; ++i) bus.Publish(kHeartbeat, {});
    // Taken while the contexts are still live, so all eight watchers are waiting and must be
    // listed.
    watchers = Without(ThreadIds(), before);
    EXPECT_GE(watchers.size(), 8u);
  }
  for (const base::Context& ctx : contexts) ctx.Cancel();
  // The watchers are detached and cannot be joined, so their end is polled for.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return StillRunning(watchers).empty(); }));
#endif
}

TEST(BusTest, NullBusActsOnAFreshBus) {
  auto ctx = base::Context::Background().WithCancel();
  Receiver<Envelope> r = Subscribe(nullptr, ctx);
  EXPECT_EQ(Publish(nullptr, kSessionImported, Imported("s1")).ID, "evt_1");
  EXPECT_EQ(Publish(nullptr, kSessionImported, Imported("s2")).ID, "evt_1");
  // kTimeout means empty but still open: neither publication reached this subscription's own bus.
  EXPECT_EQ(r.TryReceive().status, ReceiveStatus::kTimeout);
  ctx.Cancel();
  EXPECT_EQ(r.ReceiveFor(kBoundedWait).status, ReceiveStatus::kClosed);
}

TEST(BusTest, ConcurrentPublicationsAreTotallyOrdered) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  Bus bus(kClock);
  auto ctx = base::Context::Background().WithCancel();
  Receiver<Envelope> r = bus.Subscribe(ctx);

  std::vector<int64_t> received;
  std::thread reader([&] {
    // Ends when every publication has arrived or the reader fell behind and
    // was dropped (its queue closes); either way the ids it saw must rise.
    while (received.size() < size_t{kThreads * kEach}) {
      std::optional<Envelope> e = r.Receive();
      if (!e) break;
      // Drops the "evt_" prefix and compares numbers, because as text "evt_10" sorts before
      // "evt_2".
      received.push_back(std::stoll(e->ID.substr(4)));
    }
  });
  // Sized before the threads start, so each publisher appends to its own element and no lock is
  // needed.
  std::vector<std::vector<std::string>> published(kThreads);
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        published[t].push_back(bus.Publish(kSessionImported, Imported("s")).ID);
      }
    });
  }
  // The publishers finish first, so cancelling cannot cut off a publication. The cancel then frees
  // a reader still blocked in Receive, and only after its join may received be read here.
  for (std::thread& p : publishers) p.join();
  ctx.Cancel();
  reader.join();

  std::set<std::string> all;
  for (const auto& ids : published) all.insert(ids.begin(), ids.end());
  const std::vector<std::string> want = Ids(1, kThreads * kEach);
  EXPECT_EQ(all, std::set<std::string>(want.begin(), want.end())) << "every id once, none skipped";
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  // is_sorted accepts equal neighbours, so this second check is what rules out an id delivered
  // twice.
  EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end());
}

}  // namespace
}  // namespace strovia::events
