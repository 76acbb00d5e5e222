#include "core/events/bus.h"

#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace strovia::events {

namespace internal {

// Everything a watcher touches lives here, shared between the bus and its
// watchers, so that a watcher may outlive the Bus object.
struct BusState {
  std::mutex mu;
  int64_t next_id = 0;  // guarded by mu
  const size_t buffer = kSubscriberBuffer;
  std::unordered_set<std::shared_ptr<Queue<Envelope>>> subscribers;  // guarded by mu

  // Removes q and closes it, unless a publication already did: membership is
  // tested under the lock, so a queue is closed exactly once.
  void Drop(const std::shared_ptr<Queue<Envelope>>& q) {
    std::lock_guard<std::mutex> lock(mu);
    if (subscribers.erase(q) > 0) q->Close();
  }
};

}  // namespace internal

namespace {}  // namespace

Bus::Bus(const base::Clock& clock)
    : clock_(clock), state_(std::make_shared<internal::BusState>()) {}

Bus::~Bus() = default;

Receiver<Envelope> Bus::Subscribe(const base::Context& ctx) {
  auto queue = std::make_shared<Queue<Envelope>>(state_->buffer);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->subscribers.insert(queue);
  }
  try {
    std::thread([state = state_, queue, ctx] {
      (void)ctx.Wait();
      state->Drop(queue);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watcher nothing would ever end the subscription: end it now,
    // so the receiver sees its queue closed instead of waiting forever.
    state_->Drop(queue);
  }
  return Receiver<Envelope>(std::move(queue));
}

Envelope Bus::Publish(std::string_view type, Payload payload) {
  const base::Time now = clock_.Now();
  Envelope env;
  env.Type = std::string(type);
  env.Payload = std::make_shared<const Payload>(std::move(payload));

  std::lock_guard<std::mutex> lock(state_->mu);
  env.ID = fmt::format("evt_{}", ++state_->next_id);
  env.EmittedAt = EmittedAtText(now);
  auto& subs = state_->subscribers;
  for (auto it = subs.begin(); it != subs.end();) {
    if ((*it)->TryOffer(env)) {
      ++it;
      continue;
    }
    // A full queue: the subscriber is too slow and is not waited for.
    (*it)->Close();
    it = subs.erase(it);
  }
  return env;
}

std::unique_ptr<Bus> NewBus() { return std::make_unique<Bus>(); }

Receiver<Envelope> Subscribe(Bus* bus, const base::Context& ctx) {
  if (bus != nullptr) return bus->Subscribe(ctx);
  Bus fresh;
  return fresh.Subscribe(ctx);
}

Envelope Publish(Bus* bus, std::string_view type, Payload payload) {
  if (bus != nullptr) return bus->Publish(type, std::move(payload));
  Bus fresh;
  return fresh.Publish(type, std::move(payload));
}

}  // namespace strovia::events
