// The transport's own side of every connection before and between requests:
// one thread accepts, reads request headers for all connections at once
// (poll), and hands a connection to a worker only when its whole header is
// in; a worker serves that one request and gives the connection back. So no
// connection holds a worker while its client is slow to send a header, and a
// kept-alive connection waiting for its next request holds none either.
//
// The connections the loop holds (waiting for a request, reading a header,
// or draining what a client still sends after a reply with "Connection:
// close") are capped per account that owns the client's socket, and those of
// other accounts than the serving one in total: past a cap the account's
// oldest connection is closed, so a flood of connections from one account
// wears out its own, never the serving account's.
//
// Requests of other accounts than the serving one hold at most
// `others_workers` workers at once, so that a client of another account that
// stalls its requests (one that never reads a large reply keeps a worker in
// its write) cannot take the workers the serving account's requests need.
// A request over that share waits in the loop, holding no worker and counted
// in the caps above, until a worker of the share is free or the header
// timeout ends, when its connection is closed. Who owns a connection is asked
// only once the share may be reached. Part of the loadable module: it uses no
// library of ours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace strovia_http {

using Steady = std::chrono::steady_clock;

// One accepted connection. Owned by the loop while it waits for or reads a
// header, by one worker while that serves a request.
struct Conn {
  int sock = -1;
  // Bytes read and not yet parsed start at `in[off]`.
  std::string in;
  size_t off = 0;
  // Requests served on this connection so far.
  size_t served = 0;

  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
  // The user id that owns the client's socket, once asked; -1: unknown.
  int64_t account = -1;
  bool classified = false;

  // The body its handler asked for, gathered by the loop before the request
  // is served again (see After::kBody): how the header frames it, and how
  // many bytes of the connection the loop gathers at most (for
  // Content-Length, the body's length; never past kBodyGatherMax).
  enum class Framing { kNone, kLength, kChunked } body_framing = Framing::kNone;
  size_t body_wire = 0;
  // When the body must be whole: its route asked for it a read timeout
  // before. Every wait for its bytes ends then, in the loop or a worker.
  Steady::time_point body_deadline = Steady::time_point::max();
  // Where the body starts in `in`, and how far a chunked body has been
  // found well formed and not yet ended.
  size_t body_start = 0;
  size_t body_scanned = 0;
  // Bytes of the loop's body buffer this connection holds.
  size_t body_reserved = 0;
  // The body has been gathered: the request's next serve reads it.
  bool body_gathered = false;
  // "100 Continue" went out for this request already.
  bool continue_sent = false;
  // The request's "Range", taken out of its header before the library
  // reads it (see TakeRange in the transport).
  bool has_range = false;
  std::string range;

  // The loop's bookkeeping.
  // kQueued: a whole header of another account, waiting for a worker.
  // kBody: a request whose handler asked for its body, gathering it.
  enum class Phase { kIdle, kHeader, kDrain, kQueued, kBody } phase = Phase::kIdle;
  // Counted in the workers that other accounts hold while it is served.
  bool counted_other = false;
  Steady::time_point deadline;
  uint64_t since = 0;  // admission order; the lowest is the oldest

  size_t pending() const { return in.size() - off; }
};

// What a worker asks for the connection after its request. kBody: the
// request's handler asked for a body that is not in yet; the loop gathers it
// (body_framing, body_wire), holding no worker, and hands the request on
// again once it is whole, past body_wire, or malformed. A body not whole
// by its body_deadline closes the connection.
enum class After { kKeep, kClose, kDrain, kBody };

// The most of one body the loop gathers. A larger body goes on to a worker
// once this much of it is in, and the worker reads the rest by the same
// deadline: a client must send this much in time to hold a worker at all,
// and the loop never holds a large body a second time beside the copy the
// handler reads.
inline constexpr size_t kBodyGatherMax = 1 << 20;

struct AcceptLoopOptions {
  // A new or kept-alive connection may wait this long for its next request.
  std::chrono::microseconds idle_timeout = std::chrono::seconds(2);
  // A request's line and header must be in this long after its first byte.
  std::chrono::microseconds header_timeout = std::chrono::seconds(5);
  // Most bytes of bodies the loop gathers at once, over all connections; a
  // body waits for its share without reading, within its deadline.
  size_t body_buffer = 40 * 1024 * 1024;
  // Past this many bytes without a whole header the worker refuses it.
  size_t header_max = 64 * 1024;
  // What a client may still send after a reply that closes the connection
  // is read and dropped this long, so that it sees the reply, not a reset.
  std::chrono::microseconds drain_time = std::chrono::seconds(1);
  size_t workers = 32;
  // Workers that requests of accounts other than serving_account (or of
  // unknown ones) may hold at once.
  size_t others_workers = 24;
  size_t per_account = 64;
  size_t others_total = 256;
  int64_t serving_account = -1;
  // Fills in `account` of each connection (the loop sets `classified`);
  // called on the loop's thread only when a cap may apply.
  std::function<void(std::vector<Conn*>&)> classify;
  // Serves one request whose header is in `in`; on a worker thread.
  std::function<After(Conn&)> serve;
};

class AcceptLoop {
 public:
  // `listen_sock` is bound and listening; the loop closes it when it ends.
  AcceptLoop(int listen_sock, AcceptLoopOptions options);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Accepts and reads headers on this thread until Stop; returns after every
  // worker has ended. false when accepting failed for good.
  bool Run();
  // From any thread: stop accepting, close what the loop holds, let workers
  // finish the request they serve. Before or during Run.
  void Stop();
  bool running() const;

 private:
  void Loop();
  void Work();
  void GiveBack(std::unique_ptr<Conn> c, After after);
  void Admit(std::unique_ptr<Conn> c, Steady::time_point now);
  void HandOff(size_t index);
  void DispatchQueued();
  void Classify();
  void ReserveBodies();
  bool BodyWhole(Conn& c) const;
  void ReleaseBody(Conn& c);
  bool Other(const Conn& c) const { return c.account != options_.serving_account; }
  void Close(size_t index);
  void EnforceCaps();
  void Wake();

  const int listen_sock_;
  const AcceptLoopOptions options_;
  int wake_[2] = {-1, -1};
  // The loop's thread only.
  std::vector<std::unique_ptr<Conn>> held_;
  uint64_t next_since_ = 0;
  size_t body_held_ = 0;  // sum of body_reserved over held_

  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  std::deque<std::unique_ptr<Conn>> ready_;      // guarded by mu_: whole headers, for workers
  std::vector<std::unique_ptr<Conn>> returned_;  // guarded by mu_: from workers, for the loop
  size_t others_serving_ = 0;                    // guarded by mu_: handed off with counted_other
  bool others_queued_ = false;                   // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
  bool running_ = false;                         // guarded by mu_
  std::vector<std::thread> workers_;
};

// Where the header of the request starting at in[off] ends (one past its
// blank line), or 0 while it is not all there.
size_t HeaderEnd(const std::string& in, size_t off);

// Scans a chunked body in `in` from `pos`, a chunk's size line: one past the
// body's end once it is all there, kChunkedMore while it is not (with `pos`
// moved past the whole chunks seen), kChunkedMalformed when it cannot be one.
inline constexpr size_t kChunkedMore = static_cast<size_t>(-1);
inline constexpr size_t kChunkedMalformed = static_cast<size_t>(-2);
size_t ChunkedEnd(const std::string& in, size_t& pos);

}  // namespace strovia_http
