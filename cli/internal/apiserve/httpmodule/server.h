// The transport's state for one server: its options and handler, the
// threads that accept connections and the workers that serve requests, and
// the connections it holds with the bounds they share (waiting connections
// per account, body memory). The module's C calls drive it; the connections
// (connection.h) call back into it for those shared bounds.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>

#include "cli/internal/apiserve/http_transport.h"
#include "cli/internal/apiserve/httpmodule/body_budget.h"
#include "cli/internal/apiserve/httpmodule/worker_pool.h"

namespace strovia_http {

using Socket = boost::asio::generic::stream_protocol::socket;
class Connection;

}  // namespace strovia_http

struct StroviaHttpServer {
  using Connection = strovia_http::Connection;

  StroviaHttpOptions options{};
  StroviaHttpHandler handler{};
  int family = AF_INET;
  int listen_fd = -1;
  // The address listen_fd is bound to, when it is one address rather than
  // any: every connection's own end. Set before the accepting threads start.
  bool bound_one_address = false;
  std::string bound_ip;
  int bound_port = 0;

  // The network side runs on a few threads, each with an event loop of its
  // own that runs every step of the connections given to it: a connection's
  // handlers all run on one thread, and only the bounds that connections
  // share (below) are guarded across threads.
  struct Shard {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    // This shard's thread only.
    std::unordered_set<std::shared_ptr<Connection>> conns;
    // Connections given to this shard and not yet closed (those on their
    // way to it included).
    std::atomic<size_t> load{0};
  };
  std::vector<std::unique_ptr<Shard>> shards;
  // The shard a new connection goes to: the one holding fewest, the first
  // of them on a tie. Clients that come one at a time all meet the same
  // thread, kept warm by them, where handing each connection to the next
  // thread in turn woke a cold one for every few requests (a client's
  // request took half as long again); many at once still spread over all.
  // The caller gives the connection back with Shard::load when it ends.
  Shard& NextShard() {
    Shard* best = shards.front().get();
    size_t least = best->load.load(std::memory_order_relaxed);
    for (size_t i = 1; i < shards.size() && least > 0; ++i) {
      const size_t n = shards[i]->load.load(std::memory_order_relaxed);
      if (n < least) {
        least = n;
        best = shards[i].get();
      }
    }
    best->load.fetch_add(1, std::memory_order_relaxed);
    return *best;
  }

  // Threads that accept connections and learn who owns each, blocking in
  // accept(2) on listen_fd, and hand them to a shard.
  std::vector<std::thread> acceptors;
  std::atomic<bool> accepting_stop{false};
  // Connections accepted and not yet taken on by their shard: the accepting
  // threads wait while there are many, so that a flood of connections
  // queues in the kernel's backlog, not in memory here, and the per-account
  // bounds apply as fast as connections are accepted.
  std::mutex handoff_mu;
  std::condition_variable handoff_taken;
  size_t handoffs = 0;  // guarded by handoff_mu

  // Connections waiting for a request, for a worker or for their close, in
  // the order they began to wait: per account, and of the other accounts.
  std::mutex wait_mu;
  std::map<int64_t, std::list<Connection*>> waiting;  // guarded by wait_mu
  std::list<Connection*> others_waiting;              // guarded by wait_mu
  // Orders the waits: each connection's accept, and each wait after its first.
  std::atomic<uint64_t> wait_clock{1};
  strovia_http::BodyBudget body_budget;
  // Bodies waiting for their share of the memory, oldest first; the oldest
  // is looked at on its own shard's thread, one at a time (body_waking).
  std::mutex body_mu;
  std::deque<std::shared_ptr<Connection>> body_waiters;  // guarded by body_mu
  bool body_waking = false;                              // guarded by body_mu
  std::atomic<bool> stopping{false};
  std::atomic<bool> accept_failed{false};
  // The shards' threads but the first, which is the one that runs Listen.
  std::vector<std::thread> shard_threads;
  std::atomic<bool> shard_failed{false};

  strovia_http::WorkerPool workers;
  std::mutex mu;
  bool running = false;  // guarded by mu
  bool stopped = false;  // guarded by mu
  std::atomic<size_t> workers_left{0};

  size_t per_account() const {
    return options.header_per_account > 0 ? options.header_per_account : 64;
  }
  size_t others_total() const {
    return options.header_others_total > 0 ? options.header_others_total : 256;
  }
  std::chrono::microseconds read_timeout() const {
    return std::chrono::microseconds(options.read_timeout_usec);
  }
  std::chrono::microseconds write_timeout() const {
    return std::chrono::microseconds(options.write_timeout_usec);
  }
  std::chrono::microseconds idle_timeout() const {
    return std::chrono::microseconds(options.idle_timeout_usec);
  }

  void AcceptLoop();
  void StopAccepting();
  // peer: the client's ends and account as an accepting thread learned
  // them; null: learned here.
  void Adopt(Shard& shard, uint64_t accepted_at, strovia_http::Socket sock, bool tcp_socket,
             const StroviaHttpPeer* peer = nullptr, std::string remote_ip = {},
             std::string local_ip = {});
  // Any thread.
  void Stop();
  // A worker's loop: takes a request whose header is in, has it served and
  // its reply sent, until the pool stops.
  void Work();
  // Puts a connection whose request is ready on its account's queue.
  void Enqueue(const std::shared_ptr<Connection>& c);
  void GiveBackShare(Connection& c);
  // Takes share bytes of the body memory for c's body, unless it holds them
  // already; false when they are not free.
  bool TakeBody(Connection& c, size_t share);
  // Any thread: gives c's share of the body memory back.
  void ReleaseBody(Connection& c);
  // Any thread: lets the oldest body waiting for memory try for it.
  void StartWaitingBodies();
  // On c's shard: c, the oldest waiting body, takes its share if it is free.
  void TryWaitingBody(const std::shared_ptr<Connection>& c);
};
