#include "cli/internal/apiserve/httpmodule/worker_pool.h"

#include <algorithm>

namespace strovia_http {

void WorkerPool::SetSize(size_t threads, size_t others) {
  threads_ = std::max<size_t>(threads, 1);
  others_ = others;
}

size_t WorkerPool::others_max() const {
  if (others_ > 0) return std::min(others_, threads_);
  return std::max<size_t>(threads_ - std::max<size_t>(threads_ / 4, 1), 1);
}

void WorkerPool::Start(const std::function<void()>& work) {
  for (size_t i = 0; i < threads_; ++i) workers_.emplace_back(work);
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  ready_.notify_all();
}

void WorkerPool::StopAndJoin() {
  Stop();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void WorkerPool::PushOwn(std::shared_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    own_queue_.push_back(std::move(c));
  }
  ready_.notify_one();
}

void WorkerPool::PushOther(std::shared_ptr<Connection> c, bool* counted) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    others_queue_.push_back({std::move(c), counted});
  }
  // Every worker waits for the same thing: one of them is enough, and waking
  // them all for each request costs more than serving it.
  ready_.notify_one();
}

std::shared_ptr<Connection> WorkerPool::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ready_.wait(lock, [&] {
      return stop_ || !own_queue_.empty() ||
             (!others_queue_.empty() && others_serving_ < others_max());
    });
    if (!own_queue_.empty()) {
      std::shared_ptr<Connection> c = std::move(own_queue_.front());
      own_queue_.pop_front();
      return c;
    }
    if (!others_queue_.empty() && others_serving_ < others_max()) {
      Other next = std::move(others_queue_.front());
      others_queue_.pop_front();
      ++others_serving_;
      *next.counted = true;
      return std::move(next.conn);
    }
    if (stop_) return nullptr;
  }
}

bool WorkerPool::GiveBack(bool& counted) {
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    freed = counted;
    if (counted) --others_serving_;
    counted = false;
  }
  if (freed) ready_.notify_one();
  return freed;
}

}  // namespace strovia_http
