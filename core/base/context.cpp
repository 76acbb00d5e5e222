/*
 * Implements cancellation as a tree of shared states. A child holds its parent strongly and the
 * parent lists its children weakly, so a handle keeps its ancestors alive without a cycle.
 * Cancelling runs down the tree through Finish, while a deadline is noticed only when someone
 * calls Check, through Done, Err or a wait. The first reason stored in a state stays.
 */
#include "core/base/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace strovia::base {

const Error ErrCanceled = NewSentinel("context canceled");
const Error ErrDeadlineExceeded = NewSentinel("context deadline exceeded");

namespace {
enum : int { kLive = 0, kCanceled = 1, kExpired = 2 };
}  // namespace

struct Context::State {
  std::atomic<int> done{kLive};
  // The deadline and its clock are written only before the new handle is returned, which is why
  // they are read without the lock.
  bool has_deadline = false;
  Time deadline;
  // Borrowed, so it must outlive this context and its descendants; it is set whenever has_deadline
  // is.
  const Clock* clock = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  std::shared_ptr<State> parent;               // keeps the chain alive

  void Finish(int why) {
    int expected = kLive;
    // Only the first caller gets past this exchange, so a Cancel after expiry changes nothing.
    if (!done.compare_exchange_strong(expected, why)) return;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The list is taken out under the lock and walked without it, so no parent lock is held
      // while a child takes its own.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->Finish(why);
    }
  }

  // Marks an elapsed deadline; returns the state word.
  int Check() {
    int d = done.load(std::memory_order_acquire);
    if (d != kLive || !has_deadline) return d;
    // Reaching the deadline exactly counts as expired.
    if (!clock->Now().Before(deadline)) {
      Finish(kExpired);
      // Read again, because another thread may have cancelled before Finish ran.
      return done.load(std::memory_order_acquire);
    }
    return kLive;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->has_deadline = state_->has_deadline;
  child->deadline = state_->deadline;
  child->clock = state_->clock;
  {
    // Finish sets the state before it takes this lock, so the new child either sees the parent
    // ended here or is in the list that Finish empties.
    std::lock_guard<std::mutex> lock(state_->mu);
    int d = state_->done.load();
    if (d != kLive) {
      child->done.store(d);
    } else {
      // Drop entries of children that are gone, so a long-lived parent with
      // many short-lived children does not grow without bound.
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(),
                                [](const std::weak_ptr<State>& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  return Context(child);
}

Context Context::WithDeadline(Time deadline, const Clock& clock) const {
  Context child = WithCancel();
  State& s = *child.state_;
  if (!s.has_deadline || deadline.Before(s.deadline)) {
    s.has_deadline = true;
    s.deadline = deadline;
    s.clock = &clock;
  }
  s.Check();
  return child;
}

Context Context::WithTimeout(Duration timeout, const Clock& clock) const {
  return WithDeadline(clock.Now().Add(timeout), clock);
}

void Context::Cancel() const {
  if (state_ == Background().state_) return;
  state_->Finish(kCanceled);
}

bool Context::Done() const { return state_->Check() != kLive; }

Status Context::Err() const {
  switch (state_->Check()) {
    case kCanceled:
      return Fail(ErrCanceled);
    case kExpired:
      return Fail(ErrDeadlineExceeded);
    default:
      return Ok();
  }
}

bool Context::HasDeadline() const { return state_->has_deadline; }
Time Context::Deadline() const { return state_->deadline; }

Status Context::Sleep(Duration d) const {
  State& s = *state_;
  Time until_wake = (s.clock ? s.clock : &SystemClock())->Now().Add(d);
  if (s.has_deadline && s.deadline.Before(until_wake)) until_wake = s.deadline;
  std::unique_lock<std::mutex> lock(s.mu);
  while (s.done.load() == kLive) {
    const Clock& clock = s.clock ? *s.clock : SystemClock();
    Duration left = until_wake.Sub(clock.Now());
    if (left <= 0) break;
    // A clock moved by hand does not signal the condition variable, so the time is checked again
    // at least every 50 ms.
    s.cv.wait_for(lock, std::chrono::nanoseconds(std::min<Duration>(left, 50 * kMillisecond)));
  }
  // Err may call Finish, which locks the same mutex; holding it here would deadlock.
  lock.unlock();
  return Err();
}

Status Context::Wait() const {
  State& s = *state_;
  if (s.has_deadline) {
    while (!Done()) (void)Sleep(kHour);
    return Err();
  }
  // Finish takes the lock between marking the state and notifying, so the
  // test below and the wait cannot miss it.
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.done.load() != kLive; });
  lock.unlock();
  return Err();
}

}  // namespace strovia::base
