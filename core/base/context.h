// Cancellation and deadlines for long work (discovery, embedding, HTTP calls,
// the daemon loop). A Context is a cheap, copyable handle; cancelling a
// context cancels every context derived from it, never its parent.
//
//   base::Context root = base::Context::Background().WithCancel();
//   base::Context call = root.WithTimeout(5 * base::kSecond);
//   while (...) { if (call.Done()) return base::Fail(call.Err()); ... }
//   root.Cancel();   // from any thread, e.g. on SIGINT
#pragma once

#include <memory>

#include "core/base/error.h"
#include "core/base/time.h"

namespace strovia::base {

// "context canceled" and "context deadline exceeded", compared by identity.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  // Never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled by Cancel() on it or by its parent.
  Context WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the
  // parent's), measured on `clock`.
  Context WithDeadline(Time deadline, const Clock& clock = SystemClock()) const;
  Context WithTimeout(Duration timeout, const Clock& clock = SystemClock()) const;

  // Cancels this context and its children with ErrCanceled; idempotent. A
  // no-op on Background().
  void Cancel() const;

  // True once cancelled or past the deadline. Cheap: one atomic load while
  // nothing has happened and no deadline is set.
  bool Done() const;
  // OK while not done; otherwise ErrCanceled or ErrDeadlineExceeded.
  Status Err() const;
  // The deadline in force, if any.
  bool HasDeadline() const;
  Time Deadline() const;

  // Waits up to `d` or until the context is done; returns Err() afterwards.
  Status Sleep(Duration d) const;
  // Waits until the context is done and returns Err(); never returns for a
  // context that nothing can end (Background() and its plain children that
  // are never cancelled). Without a deadline it reads no clock while it
  // waits, so a waiting thread may outlive the process's static objects.
  Status Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace strovia::base
