// A small bounded, closable queue: the sending side offers without ever
// waiting, the receiving side waits for the next value or for the end.
//
//   auto q = std::make_shared<events::Queue<int>>(32);
//   q->TryOffer(1);            // false when full or closed
//   q->Close();                // true for the one call that closes it
//   events::Receiver<int> r(q);
//   while (auto v = r.Receive()) Use(*v);   // drains, then sees the close
//
// Values offered before the close are still received after it; the end shows
// only once the queue is closed and empty. Thread-safe: any number of
// senders and receivers on any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/time.h"

namespace strovia::events {

// What a receive with a time limit found.
enum class ReceiveStatus {
  kValue,    // a value was taken
  kClosed,   // the queue is closed and empty: nothing more will come
  kTimeout,  // nothing arrived in time; the queue is still open
};

template <typename T>
struct Received {
  ReceiveStatus status = ReceiveStatus::kTimeout;
  std::optional<T> value;  // set only for kValue
};

template <typename T>
class Queue {
 public:
  // REQUIRES: capacity > 0.
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return capacity_; }

  // Adds v without waiting. False, and v dropped, when the queue is full or
  // closed.
  bool TryOffer(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Closes the queue; true only for the call that actually closed it.
  bool Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Waits for the next value; nullopt once the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Waits at most `timeout` (0 or less: does not wait).
  Received<T> ReceiveFor(base::Duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (timeout > 0) {
      cv_.wait_for(lock, std::chrono::nanoseconds(timeout), ready);
    }
    if (!ready()) return {ReceiveStatus::kTimeout, std::nullopt};
    std::optional<T> v = TakeLocked();
    if (!v) return {ReceiveStatus::kClosed, std::nullopt};
    return {ReceiveStatus::kValue, std::move(v)};
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// The receiving end of a Queue: what a subscriber is handed. Cheap to copy;
// copies share the queue, which lives as long as any holder.
template <typename T>
class Receiver {
 public:
  // REQUIRES: queue is not null.
  explicit Receiver(std::shared_ptr<Queue<T>> queue) : queue_(std::move(queue)) {}

  size_t capacity() const { return queue_->capacity(); }
  std::optional<T> Receive() const { return queue_->Receive(); }
  Received<T> ReceiveFor(base::Duration timeout) const { return queue_->ReceiveFor(timeout); }
  Received<T> TryReceive() const { return queue_->ReceiveFor(0); }

 private:
  std::shared_ptr<Queue<T>> queue_;
};

}  // namespace strovia::events
