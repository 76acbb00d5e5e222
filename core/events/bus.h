// An in-process publish/subscribe channel for events. A publication is
// stamped with the next id ("evt_1", "evt_2", ... over the life of the bus)
// and its time, and offered to every current subscriber without waiting for
// any: a subscriber whose queue is full is dropped and its queue closed.
//
//   events::Bus bus;
//   auto ctx = base::Context::Background().WithCancel();
//   events::Receiver<events::Envelope> r = events::Subscribe(&bus, ctx);
//   events::Publish(&bus, events::kSessionImported, payload);
//   while (auto env = r.Receive()) Send(*env);   // ends when ctx ends
//   ...
//   ctx.Cancel();                                 // from any thread
//
// Thread-safe: publishers and subscribers on any threads. Publications on one
// bus are totally ordered, and every subscriber receives them in id order.
// Each subscription runs one watcher thread that waits for its context to end
// and then removes the subscriber and closes its queue (unless a publication
// dropped it first); a subscription whose context never ends keeps its thread
// for the life of the process. Destroying the bus while subscriptions live is
// safe: the watchers keep what they touch alive, and their queues still close
// when their contexts end.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "core/base/time.h"
#include "core/events/envelope.h"
#include "core/events/queue.h"

namespace strovia::events {

// Places in each subscriber's queue.
inline constexpr size_t kSubscriberBuffer = 32;

namespace internal {
struct BusState;
}

class Bus {
 public:
  // Times publications with `clock`, which must outlive every Publish call.
  explicit Bus(const base::Clock& clock = base::SystemClock());
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // See the free functions below.
  Receiver<Envelope> Subscribe(const base::Context& ctx);
  Envelope Publish(std::string_view type, Payload payload);

 private:
  const base::Clock& clock_;
  std::shared_ptr<internal::BusState> state_;
};

// A bus with a buffer of 32 places per subscriber and no subscribers.
std::unique_ptr<Bus> NewBus();

// A queue of kSubscriberBuffer places that receives every envelope published
// on `bus` from now until `ctx` ends or a publication finds the queue full;
// then the queue is closed (values already in it can still be received). A
// null bus gives a subscription on a fresh bus of its own, which receives
// nothing and closes when ctx ends.
Receiver<Envelope> Subscribe(Bus* bus, const base::Context& ctx);

// Stamps and offers one envelope to every current subscriber and returns it,
// also when nobody subscribes (the id is used up all the same). A null bus
// publishes on a fresh bus of its own, reaching nobody ("evt_1").
Envelope Publish(Bus* bus, std::string_view type, Payload payload);

}  // namespace strovia::events
