// For tests: the one clock they pass wherever code takes a base::Clock. It
// reads what the test sets, never the system time, so a test decides every
// time the code under test sees.
//
//   testsupport::FakeClock clock;                       // 2026-01-02T10:00:00Z
//   testsupport::FakeClock clock(base::Time::Unix(1781000000));
//   clock.Advance(5 * base::kSecond);
//   testsupport::FakeClock ticking(start, base::kSecond);  // start+1s, start+2s, ...
//
// Safe to read and move from several threads at once.
#pragma once

#include <mutex>

#include "core/base/time.h"

namespace strovia::testsupport {

// 2026-01-02T10:00:00Z: where a clock made without a time starts.
inline const base::Time kFakeClockStart = base::Time::Unix(1767348000);

class FakeClock final : public base::Clock {
 public:
  // Reads `start` until set or advanced. With a `step`, every reading first
  // moves the clock on by it, so no two readings are equal and the first is
  // start + step.
  explicit FakeClock(base::Time start = kFakeClockStart, base::Duration step = 0)
      : now_(start), step_(step) {}

  base::Time Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (step_ != 0) now_ = now_.Add(step_);
    return now_;
  }
  void Set(base::Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  void Advance(base::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  mutable base::Time now_;
  const base::Duration step_;
};

}  // namespace strovia::testsupport
