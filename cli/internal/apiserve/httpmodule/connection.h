// One client connection of the transport, from its accept to its close, as
// an object whose steps are its methods: it reads a request's header,
// hands the request over to a worker, gathers the body when the handler
// asks for it, writes the reply or streams it, and closes.
//
// Threads: a connection belongs to the thread of its shard (one of the
// transport's threads), which runs every step but Stream. While a worker
// serves its request (phase kServing, then kStreaming for a streamed reply)
// the worker reads its request and parser, and the shard's thread leaves
// them alone. Stream runs on the worker and sends each piece through the
// shard's thread. What it shares with other connections (the waiting
// lists, the body memory) is guarded in the server.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/internal/apiserve/http_transport.h"
#include "cli/internal/apiserve/httpmodule/server.h"

namespace strovia_http {

// A request body as the transport gathers it before its handler copies it
// out: appended as it comes (no zero fill first), and when large, in huge
// pages where the system offers them, since touching a fresh large buffer a
// page at a time costs more than the copies themselves.
struct GatheredBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // Called as the body's first byte is parsed: only after its route took
    // the length as within its limit, so the reservation is the route's.
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec);

    template <class Buffers>
    size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = boost::beast::http::request_parser<GatheredBody>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kIdle, kHeader, kQueued, kServing, kBody, kWriting, kStreaming, kDraining };
  // Where its request is between the queue and the workers: set by the
  // queue, then by the worker that takes it or the deadline that gives up on
  // it, whichever comes first.
  enum class Queue { kQueued, kTaken, kGivenUp };
  // The body's outcome before it was read.
  static constexpr int kBodyNotRead = -1;

  Connection(StroviaHttpServer& s, StroviaHttpServer::Shard& shard, Socket sock);

  // The steps, on its shard's thread unless said otherwise.

  // Begins the next request: what is buffered already is parsed first (a
  // pipelined request), else the connection waits for one, within the idle
  // time, and then for the rest of its header, within the read time.
  void ReadHeader();
  // A body its handler asked for and that is not whole yet: read once its
  // share of the body memory is free, by its deadline; then the request is
  // queued again with the outcome.
  void GatherBody();
  // Sends a whole reply (out, head and body) from its byte `sent` on, then
  // goes on with the next request (keep) or ends the connection.
  void Write(std::string out, bool keep, size_t sent = 0);
  // On a worker, for a request it serves: sends what the socket takes of
  // bytes at once, without waiting, and answers how many it took (0 once
  // closed); when it took them all and the connection ends after them
  // (last), the sending side is shut too. Spares the transport's thread the
  // cost of the send and of the close that follows, which on loopback are
  // the cost of the client's receive too; the rest is Write's.
  size_t SendNow(std::string_view bytes, bool last);
  // On a worker: sends a streamed reply whose head is head, each piece its
  // producer makes before the next is made, and ends it (chunked: the
  // stream's framing; no_body: the head alone goes out). Releases reply,
  // gives back its worker's share, and goes on with the next request only
  // when the whole stream went out and keep.
  void Stream(StroviaHttpReply* reply, std::string head, bool chunked, bool no_body, bool keep);
  // Ends the connection now; idempotent.
  void Close();

  // Reads the body whose share is taken, now or once the client sends more.
  void ReadBody();
  // Takes part in, or leaves, the waiting connections: past a cap the
  // oldest waiting connection of its account (or of the other accounts) is
  // closed, on its own shard's thread when that is another.
  void StartWaiting();
  void StopWaiting();
  // The share of the body memory its body takes: its length, or for a
  // chunked one the most its route reads.
  size_t BodyShare() const;
  // A chunked body may run to its limit, which its share already holds: room
  // for all of it now, rather than a buffer that doubles as it grows and
  // briefly holds one and a half times it.
  void ReserveChunked();

  bool other() const { return account != server.options.serving_account; }
  bool has_body() const {
    return parser && (parser->chunked() || parser->content_length().value_or(0) > 0);
  }

  // Arms the connection's one timer; a later arm or Close disarms it.
  template <typename F>
  void Deadline(std::chrono::microseconds after, F on_expiry) {
    const uint64_t gen = ++timer_gen;
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this(), gen, on_expiry](boost::system::error_code ec) {
      if (ec || self->closed || gen != self->timer_gen) return;
      on_expiry(*self);
    });
  }
  void Disarm() {
    ++timer_gen;
    timer.cancel();
  }

  StroviaHttpServer& server;
  StroviaHttpServer::Shard& shard;
  boost::asio::io_context& io() { return shard.io; }
  Socket sock;
  // The socket's descriptor, and whether it is closed: a worker sends on it
  // only under fd_mu, under which Close closes it, so that it never sends
  // into a descriptor number the process reused.
  const int fd;
  std::mutex fd_mu;
  bool fd_closed = false;  // guarded by fd_mu
  // Its sending side is shut (by a worker or its shard), and its client
  // ended its own (seen on its shard).
  std::atomic<bool> send_shut{false};
  bool peer_done = false;
  boost::asio::steady_timer timer;
  uint64_t timer_gen = 0;
  boost::beast::flat_buffer buf;
  std::optional<Parser> parser;
  Phase phase = Phase::kIdle;
  bool closed = false;

  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  int64_t account = STROVIA_HTTP_ACCOUNT_UNKNOWN;
  size_t served = 0;

  // Where it is in the waiting lists; guarded by the server's wait_mu.
  bool is_waiting = false;
  // When it began to wait, on the server's wait_clock; and when it was
  // accepted, until it first waits (0: after that).
  uint64_t wait_since = 0;
  uint64_t accepted_at = 0;
  std::list<Connection*>::iterator in_account, in_others;

  std::atomic<Queue> queue_state{Queue::kQueued};
  bool counted_other = false;  // under the worker pool's lock

  // The body its handler asked for: how much of it at most, and, once read,
  // how that went (a STROVIA_HTTP_READ_* result, or kBodyNotRead).
  size_t body_max = 0;
  int body_result = kBodyNotRead;
  // Its share of the body memory: taken before the first byte of the body
  // is parsed, given back once its handler is done with the body.
  std::atomic<size_t> body_reserved{0};
  bool continue_sent = false;

  // The request's header as it was when its header was whole: the trailer
  // of a chunked body, parsed later into the same fields, never joins it.
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  unsigned version = 11;
  bool head = false;
  bool wants_keep = false;

  // The reply going out.
  std::string out;
  bool keep = false;
  bool stream_gone = false;

 private:
  // Reads until the header is whole, then hands the request over.
  void ReadMoreHeader();
  // Feeds what is buffered to the parser; true when the header is whole (or
  // the connection has been dealt with).
  bool ParseHeader();
  // Takes the header as parsed, checks what the parser leaves to its user
  // (the Host field, the target's form) and queues the request for a worker.
  void HandOver();
  bool ParseBody();
  void BodyDone(int result);
  void WriteFrom(size_t offset);
  // Answers a request the transport refuses itself, and ends the connection.
  void Refuse(int status, std::string_view text);
  // After a reply that ends the connection: no more requests are parsed,
  // what the client still sends is dropped for a while, then the socket is
  // closed.
  void Drain();
};

}  // namespace strovia_http
