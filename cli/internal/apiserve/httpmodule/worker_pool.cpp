/*
 * Hands requests from two queues to a fixed set of threads, all under one lock. A push or a
 * returned share picks at most one idle worker, and a worker that takes a request wakes another if
 * more can be taken. Wake-ups are sent after the lock is released.
 */
#include "cli/internal/apiserve/httpmodule/worker_pool.h"

#include <algorithm>

namespace strovia_http {

void WorkerPool::SetSize(size_t threads, size_t others) {
  threads_ = std::max<size_t>(threads, 1);
  others_ = others;
}

size_t WorkerPool::others_max() const {
  if (others_ > 0) return std::min(others_, threads_);
  // Keeps a quarter of the threads, at least one, from other accounts, but still leaves them one:
  // 8 threads give 6, and 1 gives 1.
  return std::max<size_t>(threads_ - std::max<size_t>(threads_ / 4, 1), 1);
}

thread_local WorkerPool::Idle* WorkerPool::self_ = nullptr;

void WorkerPool::Start(const std::function<void()>& work) {
  for (size_t i = 0; i < threads_; ++i) {
    Idle* slot = slots_.emplace_back(std::make_unique<Idle>()).get();
    workers_.emplace_back([slot, work] {
      self_ = slot;
      work();
    });
  }
}

bool WorkerPool::CanTake() const {
  return !own_queue_.empty() || (!others_queue_.empty() && others_serving_ < others_max());
}

WorkerPool::Idle* WorkerPool::NextIdle() {
  if (idle_.empty()) return nullptr;
  Idle* next = idle_.back();
  idle_.pop_back();
  // Set under the lock together with leaving the idle list, so a worker is picked once per wait
  // and a notice sent before it sleeps is not lost.
  next->woken = true;
  return next;
}

void WorkerPool::Stop() {
  std::vector<Idle*> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    while (Idle* next = NextIdle()) all.push_back(next);
  }
  for (Idle* idle : all) Wake(idle);
}

void WorkerPool::StopAndJoin() {
  Stop();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void WorkerPool::PushOwn(std::shared_ptr<Connection> c) {
  Idle* next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    own_queue_.push_back(std::move(c));
    // With no worker idle nothing is woken; a busy one finds the request at its next Take.
    next = NextIdle();
  }
  Wake(next);
}

void WorkerPool::PushOther(std::shared_ptr<Connection> c, bool* counted) {
  Idle* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    others_queue_.push_back({std::move(c), counted});
    // Past the share the request waits for a GiveBack.
    if (others_serving_ < others_max()) next = NextIdle();
  }
  Wake(next);
}

std::shared_ptr<Connection> WorkerPool::Take() {
  Idle* const self = self_;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    Idle* next = nullptr;
    std::shared_ptr<Connection> c;
    // The serving account's queue goes first, and stop_ is looked at last, so requests that can be
    // taken are still served after Stop.
    if (!own_queue_.empty()) {
      c = std::move(own_queue_.front());
      own_queue_.pop_front();
    } else if (!others_queue_.empty() && others_serving_ < others_max()) {
      Other taken = std::move(others_queue_.front());
      others_queue_.pop_front();
      ++others_serving_;
      *taken.counted = true;
      c = std::move(taken.conn);
    } else if (stop_) {
      return nullptr;
    }
    if (c != nullptr) {
      // More waits than this worker takes: the next one goes too.
      if (CanTake()) next = NextIdle();
      lock.unlock();
      Wake(next);
      return c;
    }
    self->woken = false;
    idle_.push_back(self);
    // The flag guards against spurious wake-ups. The loop then looks at the queues again, as a
    // busy worker may have taken the request first, in which case this one goes idle again.
    self->wake.wait(lock, [&] { return self->woken; });
  }
}

bool WorkerPool::GiveBack(bool& counted) {
  Idle* next = nullptr;
  bool freed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    freed = counted;
    if (counted) --others_serving_;
    // Clearing the flag makes a second call for the same request harmless: it returns false and
    // leaves the count alone.
    counted = false;
    if (freed && CanTake()) next = NextIdle();
  }
  Wake(next);
  return freed;
}

}  // namespace strovia_http
