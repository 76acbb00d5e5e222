// The queue of one store's writers (the committer's; committer.h): each
// call waits for its turn to lead a group, or, a single unit, to be written
// by the call ahead of it. Internal to the store's packages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/error.h"

namespace strovia::sqlite {
class Unit;
}  // namespace strovia::sqlite

namespace strovia::sqlite::internal {

// One call waiting for its turn to write, or a single unit waiting to be
// written by the call ahead of it.
struct Waiter {
  std::condition_variable cv;
  bool front = false;
  // A single prepared unit that the call ahead may write in its group.
  Unit* joinable = nullptr;
  std::optional<std::chrono::milliseconds> limit;  // of its thread's waits
  // Set by the leader that took a joinable unit.
  bool taken = false;
  bool done = false;
  bool moved = false;         // it did not hold: prepared again by its caller
  bool group_failed = false;  // the group it joined failed: written alone by its caller
  base::Status result;
};

// The queue of one store's writers, in the order they came.
class WriteQueue {
 public:
  // Waits until `w` leads, or (a joinable one) was written by a leader.
  // False when the deadline passed first: `w` is gone from the queue.
  bool Enter(Waiter& w, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    waiting_.push_back(&w);
    if (waiting_.front() == &w) w.front = true;
    auto ready = [&] { return w.front || w.done; };
    if (deadline) {
      if (!w.cv.wait_until(lock, *deadline, ready) && !w.taken) {
        std::erase(waiting_, &w);
        return false;
      }
      w.cv.wait(lock, ready);  // taken by a leader: its group decides
    } else {
      w.cv.wait(lock, ready);
    }
    return true;
  }

  // Single units waiting behind the leader whose waits are bounded alike
  // and that `fits` lets into its group, at most `n`; taken out of the
  // queue. `fits` is asked under the queue's lock, in the queue's order,
  // and counts what it lets in (a joined unit weighs on the next one's fit).
  std::vector<Waiter*> TakeJoinable(const Waiter& leader, size_t n,
                                    const std::function<bool(const Unit&)>& fits) {
    std::lock_guard lock(mu_);
    std::vector<Waiter*> out;
    for (auto it = waiting_.begin(); it != waiting_.end() && out.size() < n;) {
      Waiter* w = *it;
      if (w != &leader && w->joinable != nullptr && !w->front && w->limit == leader.limit &&
          fits(*w->joinable)) {
        w->taken = true;
        out.push_back(w);
        it = waiting_.erase(it);
        continue;
      }
      ++it;
    }
    return out;
  }

  void Finish(const std::vector<Waiter*>& joined) {
    std::lock_guard lock(mu_);
    for (Waiter* w : joined) {
      w->done = true;
      w->cv.notify_all();
    }
  }

  // The leader is done; the next in line leads.
  size_t Size() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

  // The leader is done (or a waiter left); the next in line leads.
  void Leave(Waiter& w) {
    std::lock_guard lock(mu_);
    const bool led = !waiting_.empty() && waiting_.front() == &w;
    std::erase(waiting_, &w);
    w.front = false;
    if (led && !waiting_.empty()) {
      waiting_.front()->front = true;
      waiting_.front()->cv.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::deque<Waiter*> waiting_;
};

}  // namespace strovia::sqlite::internal
