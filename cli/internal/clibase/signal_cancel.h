// Turns SIGINT and SIGTERM into the cancellation of a context while a
// SignalCancel lives: the daemon's loop and the local API end on either.
//
//   const base::Context ctx = base::Context::Background().WithCancel();
//   SignalCancel signals(ctx);   // until destroyed
//   ctx.Wait();                  // returns on SIGINT or SIGTERM
//
// The handler only writes one byte to a pipe (async-signal-safe); a watcher
// thread reads it and cancels. Destruction restores the previous handlers and
// ends the watcher. One at a time per process.
#pragma once

#include <signal.h>

#include <thread>

#include "core/base/context.h"

namespace strovia::clibase {

class SignalCancel {
 public:
  explicit SignalCancel(base::Context ctx);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

 private:
  static void onSignal(int);

  static inline volatile sig_atomic_t write_fd_ = -1;
  base::Context ctx_;
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
  bool installed_ = false;
  std::thread watcher_;
};

}  // namespace strovia::clibase
