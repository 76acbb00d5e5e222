// The workers that serve requests whose header is in, and their two queues:
// the serving account's requests, and the other accounts', which hold at
// most their share of the workers at once (the owner always has a worker).
// A request counts against that share from when a worker takes it until its
// share is given back, which for a streamed reply is its last byte.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace strovia_http {

class Connection;

class WorkerPool {
 public:
  // threads workers, of which others (0: three quarters, at least one) may
  // serve other accounts' requests at once.
  void SetSize(size_t threads, size_t others);
  size_t size() const { return threads_; }

  // Starts the workers, each running work until it returns.
  void Start(const std::function<void()>& work);
  // Workers' Take returns null once the queues are empty; then joins them.
  void StopAndJoin();
  void Stop();

  // An other account's request: *counted is set, under the pool's lock, when
  // a worker takes it, as it then holds a share of the other accounts'
  // workers until GiveBack(*counted).
  void PushOther(std::shared_ptr<Connection> c, bool* counted);
  void PushOwn(std::shared_ptr<Connection> c);
  // Waits for a request this worker may serve; null once stopped.
  std::shared_ptr<Connection> Take();
  // Gives back the share counted holds, if it holds one (counted is read and
  // cleared under the pool's lock); true when it did.
  bool GiveBack(bool& counted);

 private:
  size_t others_max() const;

  // A worker waiting for a request, woken by name. Requests go to the one
  // that went idle last: a client that asks one request after another
  // meets the same warm thread each time (its stack and the caches of the
  // CPU it ran on), where waking whichever waited longest handed each
  // request to the coldest of them, often on another CPU.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;  // guarded by mu_
  };
  bool CanTake() const;  // under mu_
  // Takes the worker that went idle last off the idle list, under mu_; the
  // caller wakes it once the lock is free (notified under the lock, it
  // would wake only to wait for the lock).
  Idle* NextIdle();
  static void Wake(Idle* idle) {
    if (idle != nullptr) idle->wake.notify_one();
  }
  // Each worker's own, for as long as the pool lives.
  std::vector<std::unique_ptr<Idle>> slots_;
  static thread_local Idle* self_;  // the calling worker's slot

  size_t threads_ = 1;
  size_t others_ = 0;
  std::mutex mu_;
  std::vector<Idle*> idle_;  // guarded by mu_; the last went idle last
  struct Other {
    std::shared_ptr<Connection> conn;
    bool* counted;
  };
  std::deque<std::shared_ptr<Connection>> own_queue_;  // guarded by mu_
  std::deque<Other> others_queue_;                     // guarded by mu_
  size_t others_serving_ = 0;                          // guarded by mu_
  bool stop_ = false;                                  // guarded by mu_
  std::vector<std::thread> workers_;
};

}  // namespace strovia_http
