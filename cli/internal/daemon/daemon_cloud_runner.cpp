/*
 * Hands cloud rounds to a worker thread and their outcomes back, all under one mutex. Offer fills
 * a single request slot, run() empties it, calls the round and stores the outcome, and Latest
 * copies that outcome out. One condition variable serves both directions: a request for the worker
 * and a finished round for a waiting Offer.
 */
#include "cli/internal/daemon/daemon_cloud_runner.h"

#include <chrono>
#include <utility>

namespace strovia::daemon {

// The thread member is declared last, so everything run() uses is already constructed when it
// starts.
backgroundCloudWork::backgroundCloudWork(const base::Context& parent, Round round,
                                         base::Duration grace)
    : ctx_(parent.WithCancel()),
      round_(std::move(round)),
      grace_(grace),
      thread_([this] { run(); }) {}

backgroundCloudWork::~backgroundCloudWork() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  ctx_.Cancel();
  thread_.join();
}

void backgroundCloudWork::Offer(const capture::ReconcileSummary& summary) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_ || ctx_.Done() || running_ || next_) return;
  next_ = summary;
  // With 3 rounds finished this waits for the count to reach 4, which is the round just requested.
  const int64_t awaited = finished_ + 1;
  cv_.notify_all();
  if (grace_ > 0) {
    cv_.wait_for(lock, std::chrono::nanoseconds(grace_),
                 [&] { return finished_ >= awaited || stopping_; });
  }
}

std::optional<CloudRoundOutcome> backgroundCloudWork::Latest() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!latest_) return std::nullopt;
  CloudRoundOutcome out = *latest_;
  latest_->Out.clear();
  latest_->Err.clear();
  return out;
}

bool backgroundCloudWork::Busy() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ || next_.has_value();
}

void backgroundCloudWork::run() {
  for (;;) {
    capture::ReconcileSummary summary;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || next_.has_value(); });
      if (stopping_) return;
      summary = std::move(*next_);
      next_.reset();
      // Set under the same lock that empties the slot, so Offer and Busy never see a gap between
      // requested and running.
      running_ = true;
    }
    CloudRoundOutcome outcome = round_(ctx_, summary);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Lines no pass has printed yet stay ahead of the new ones.
      if (latest_) {
        outcome.Out = latest_->Out + outcome.Out;
        outcome.Err = latest_->Err + outcome.Err;
      }
      latest_ = std::move(outcome);
      running_ = false;
      ++finished_;
    }
    cv_.notify_all();
  }
}

}  // namespace strovia::daemon
