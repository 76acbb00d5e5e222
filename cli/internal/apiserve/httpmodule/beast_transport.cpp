// The local API's HTTP transport on Boost.Beast over Boost.Asio, built as the
// module that the listener loads (and linked straight into test programs).
// It knows only the C types of http_transport.h.
//
// Two threads accept connections and learn who owns each client, once; a
// few threads, each with an event loop of its own, run the connections
// (connection.h) asynchronously from then on, each connection on one of
// them, and parse each request with one Beast parser that owns the connection
// from its first byte to its close. A request whose header is in goes to a
// worker; its body is read only when its handler asks
// for it, up to the route's limit, and when it is not in yet the request is
// put off and served again once the body is whole, so a slow client holds
// no worker at any point. Replies are written asynchronously too; only a
// streamed reply's producer runs on a worker, each piece sent before the
// next is made.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/internal/apiserve/http_transport.h"
#include "cli/internal/apiserve/httpmodule/connection.h"
#include "cli/internal/apiserve/httpmodule/reply_head.h"
#include "cli/internal/apiserve/httpmodule/server.h"

namespace strovia_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// Threads accepting connections: with one, clients that open a connection
// per request wait for each lookup of a connection's owner in turn.
constexpr size_t kAcceptThreads = 2;
constexpr size_t kMaxHandoffs = 16;
// The network side's threads: at most this many, and about half the CPUs
// the process may run on, the rest being the workers' and the accepting
// threads'.
constexpr size_t kMaxShards = 4;

size_t ShardCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  size_t n = std::thread::hardware_concurrency();
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = static_cast<size_t>(CPU_COUNT(&cpus));
  return std::clamp<size_t>(n / 2, 1, kMaxShards);
}

StroviaHttpBytes Bytes(std::string_view s) { return {s.data(), s.size()}; }

void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// The body source of the request a worker serves.
struct BodySource {
  std::shared_ptr<Connection> conn;
  bool asked = false;
  bool deferred = false;
  bool whole = false;

  static int Read(void* self, size_t max_wire, StroviaHttpBodySink sink) {
    auto* b = static_cast<BodySource*>(self);
    Connection& c = *b->conn;
    if (b->asked) return STROVIA_HTTP_READ_UNREADABLE;
    b->asked = true;
    if (!c.has_body()) {
      b->whole = true;
      return STROVIA_HTTP_READ_WHOLE;
    }
    if (c.body_result == Connection::kBodyNotRead) {
      if (c.parser->content_length() && *c.parser->content_length() > max_wire)
        return STROVIA_HTTP_READ_TOO_LONG;
      c.body_max = max_wire;
      c.parser->body_limit(max_wire);
      // Not one byte into the parser before the body's share is taken: when
      // it is not free now, the body waits for it without a worker.
      if (!c.server.TakeBody(c, c.BodyShare())) {
        b->deferred = true;
        return STROVIA_HTTP_READ_NOT_IN_YET;
      }
      c.ReserveChunked();
      // What is buffered already may hold the whole body: read it here.
      error_code ec;
      c.parser->eager(true);
      while (c.buf.size() > 0 && !c.parser->is_done()) {
        const size_t used = c.parser->put(c.buf.data(), ec);
        c.buf.consume(used);
        if (ec || used == 0) break;
      }
      if (ec == http::error::need_more) ec = {};
      if (ec == http::error::body_limit) {
        c.body_result = STROVIA_HTTP_READ_TOO_LONG;
      } else if (ec) {
        c.body_result = STROVIA_HTTP_READ_UNREADABLE;
      } else if (c.parser->is_done()) {
        c.body_result = STROVIA_HTTP_READ_WHOLE;
      } else {
        b->deferred = true;
        return STROVIA_HTTP_READ_NOT_IN_YET;
      }
    }
    if (c.body_result != STROVIA_HTTP_READ_WHOLE) return c.body_result;
    std::string& body = c.parser->get().body();
    const bool taken =
        body.empty() || sink.take(sink.self, body.data(), body.size()) != STROVIA_HTTP_SINK_STOP;
    // The handler's copy is the body from now on (within the same share).
    std::string().swap(body);
    if (!taken) return STROVIA_HTTP_READ_UNREADABLE;
    b->whole = true;
    return STROVIA_HTTP_READ_WHOLE;
  }
};

}  // namespace strovia_http

using namespace strovia_http;

bool StroviaHttpServer::TakeBody(Connection& c, size_t share) {
  if (c.body_reserved.load() > 0) return true;
  if (!body_budget.Take(share)) return false;
  c.body_reserved = share;
  return true;
}

void StroviaHttpServer::ReleaseBody(Connection& c) {
  const size_t held = c.body_reserved.exchange(0);
  if (held == 0) return;
  body_budget.GiveBack(held);
  StartWaitingBodies();
}

// The oldest body waiting for memory is looked at on its connection's
// thread; the next one after it.
void StroviaHttpServer::StartWaitingBodies() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> lock(body_mu);
    if (body_waking || body_waiters.empty()) return;
    body_waking = true;
    c = body_waiters.front();
  }
  asio::post(c->io(), [this, c] { TryWaitingBody(c); });
}

void StroviaHttpServer::TryWaitingBody(const std::shared_ptr<Connection>& c) {
  bool go = false;
  {
    // Memory given back while this looks is seen here under the lock, or
    // wakes the next look after it.
    std::lock_guard<std::mutex> lock(body_mu);
    body_waking = false;
    if (body_waiters.empty() || body_waiters.front() != c) {
      // Dropped by a stop; the next, if any, is looked at below.
    } else if (c->closed || c->phase != Connection::Phase::kBody) {
      body_waiters.pop_front();
    } else if (c->body_reserved.load() > 0 || TakeBody(*c, c->BodyShare())) {
      body_waiters.pop_front();
      go = true;
    } else {
      return;  // not free yet: the memory's return looks again
    }
  }
  if (go) {
    c->ReserveChunked();
    c->ReadBody();
  }
  StartWaitingBodies();
}

void StroviaHttpServer::Enqueue(const std::shared_ptr<Connection>& c) {
  c->queue_state = Connection::Queue::kQueued;
  if (c->other()) {
    workers.PushOther(c, &c->counted_other);
  } else {
    workers.PushOwn(c);
  }
  if (c->other()) {
    // Waiting for a worker of its share holds no thread, but counts as
    // waiting, and not for ever.
    c->StartWaiting();
    if (c->closed) return;
    c->Deadline(read_timeout(), [](Connection& self) {
      auto queued = Connection::Queue::kQueued;
      if (self.queue_state.compare_exchange_strong(queued, Connection::Queue::kGivenUp))
        self.Close();
    });
  }
}

// The worker serving c no longer counts against its account's share;
// another account's request that waited for it may go now.
void StroviaHttpServer::GiveBackShare(Connection& c) { workers.GiveBack(c.counted_other); }

void StroviaHttpServer::Work() {
  while (true) {
    std::shared_ptr<Connection> c = workers.Take();
    if (c == nullptr) break;
    auto queued = Connection::Queue::kQueued;
    if (!c->queue_state.compare_exchange_strong(queued, Connection::Queue::kTaken)) {
      workers.GiveBack(c->counted_other);
      continue;  // this worker looks at the queues again itself
    }
    // Another account's request waited for a worker within a time and
    // counted as waiting: its shard must not time it out any more. The
    // owner's waited for nothing; its shard tells it is being served by its
    // queue state, and is spared a wake-up for each request.
    if (c->other()) {
      asio::post(c->io(), [c] {
        if (!c->closed) {
          c->StopWaiting();
          c->Disarm();
          c->phase = Connection::Phase::kServing;
        }
      });
    }

    // The request as its header was taken: the parser reads on for the body
    // (and its trailer) on the transport's thread.
    std::vector<StroviaHttpField> field_views;
    field_views.reserve(c->fields.size());
    for (const auto& [k, v] : c->fields) field_views.push_back({Bytes(k), Bytes(v)});
    const bool head = c->head;
    const bool wants_keep = c->wants_keep;

    BodySource body{c};
    StroviaHttpRequest request{};
    request.method = Bytes(c->method);
    request.target = Bytes(c->target);
    request.headers = field_views.data();
    request.header_count = field_views.size();
    request.remote_addr = Bytes(c->remote_ip);
    request.remote_port = c->remote_port;
    request.local_addr = Bytes(c->local_ip);
    request.local_port = c->local_port;
    request.peer_account = c->account;
    if (c->parser->chunked()) {
      request.body_framing = STROVIA_HTTP_BODY_CHUNKED;
    } else if (c->parser->content_length().value_or(0) > 0) {
      request.body_framing = STROVIA_HTTP_BODY_LENGTH;
      request.body_length = *c->parser->content_length();
    } else {
      request.body_framing = STROVIA_HTTP_BODY_NONE;
    }
    request.body = {&body, &BodySource::Read};

    StroviaHttpReply* reply = handler.serve(handler.self, &request);
    // A worker that sends a stream is held until its last byte is out: it
    // stays counted against its account's share until then.
    if (body.deferred || reply->stream == nullptr) GiveBackShare(*c);
    if (!body.deferred) {
      // The handler is done with the body, and its copy gone.
      if (c->parser) std::string().swap(c->parser->get().body());
      ReleaseBody(*c);
    }

    if (body.deferred) {
      reply->release(reply);
      asio::post(c->io(), [c] {
        if (c->closed) return;
        if (c->server.stopping) {
          c->Close();
          return;
        }
        c->GatherBody();
      });
      continue;
    }

    const bool body_whole = !c->has_body() || body.whole;
    ++c->served;
    const bool keep = wants_keep && body_whole && c->served < options.keep_alive_requests &&
                      reply->stream == nullptr;
    const bool streamed = reply->stream != nullptr;
    const bool no_body = head || NoBodyStatus(reply->status);
    if (!streamed) {
      std::string out = ReplyHead(
          *reply, c->version, keep, false,
          NoBodyStatus(reply->status) ? std::nullopt : std::optional<uint64_t>(reply->body.size));
      if (!no_body) out.append(reply->body.data, reply->body.size);
      reply->release(reply);
      // What the socket takes at once goes out from this worker, so that
      // the transport's one thread does not pay for every client's send (and
      // for the end of the connection after it); an interim 100 may still be
      // on its way from there, and goes first.
      const size_t sent = c->continue_sent ? 0 : c->SendNow(out, !keep);
      asio::post(c->io(), [c, out = std::move(out), keep, sent]() mutable {
        if (c->closed) return;
        c->Write(std::move(out), keep, sent);
      });
      continue;
    }

    // A streamed reply: sized ones keep the connection when whole; one sent
    // in chunks lasts until its producer ends, and the connection with it.
    // An HTTP/1.0 client knows no chunks: its stream of unknown length is
    // sent as it comes and ends with the connection.
    const bool unsized = reply->stream_length < 0;
    const bool until_close = unsized && c->version < 11;
    const bool chunked = unsized && !until_close;
    const bool keep_sized =
        wants_keep && body_whole && !unsized && c->served < options.keep_alive_requests;
    // A stream in chunks ends only when its client leaves or the server
    // stops; until then the connection is kept, as announced.
    const bool keep_stream = wants_keep && body_whole && c->served < options.keep_alive_requests;
    std::string head_text =
        ReplyHead(*reply, c->version,
                  until_close ? false
                  : chunked   ? keep_stream
                              : keep_sized,
                  chunked && !no_body,
                  unsized ? std::nullopt
                          : std::optional<uint64_t>(static_cast<uint64_t>(reply->stream_length)));
    c->Stream(reply, std::move(head_text), chunked, no_body, keep_sized);
  }
  if (workers_left.fetch_sub(1) == 1) {
    for (auto& shard : shards) {
      asio::post(shard->io, [s = shard.get()] { s->guard.reset(); });
    }
  }
}

// The client's ends of a TCP connection.
// The client's address, when accept(2) told it, and the server's own, when
// the listening socket is bound to one address, are not asked again.
void LearnEnds(int fd, std::string& remote_ip, int& remote_port, std::string& local_ip,
               int& local_port, const sockaddr_storage* accepted_from = nullptr,
               const StroviaHttpServer* bound = nullptr) {
  int yes = 1;
  // A reply's header and body may go out in separate writes; without this
  // the second waits for the client's delayed acknowledgement.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (accepted_from != nullptr) {
    AddressOf(*accepted_from, remote_ip, remote_port);
  } else if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    AddressOf(addr, remote_ip, remote_port);
  }
  if (bound != nullptr && bound->bound_one_address) {
    local_ip = bound->bound_ip;
    local_port = bound->bound_port;
    return;
  }
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    AddressOf(addr, local_ip, local_port);
  }
}

void StroviaHttpServer::Adopt(Shard& shard, uint64_t accepted_at, Socket sock, bool tcp_socket,
                              const StroviaHttpPeer* peer, std::string remote_ip,
                              std::string local_ip) {
  auto c = std::make_shared<Connection>(*this, shard, std::move(sock));
  c->accepted_at = accepted_at;
  if (peer != nullptr) {
    c->remote_ip = std::move(remote_ip);
    c->remote_port = peer->remote_port;
    c->local_ip = std::move(local_ip);
    c->local_port = peer->local_port;
    c->account = peer->account;
  } else {
    if (tcp_socket) {
      LearnEnds(c->sock.native_handle(), c->remote_ip, c->remote_port, c->local_ip, c->local_port);
    }
    // Who owns the client is asked once, for the connection's whole life.
    if (handler.peer_accounts != nullptr) {
      StroviaHttpPeer asked{Bytes(c->remote_ip), c->remote_port, Bytes(c->local_ip), c->local_port,
                            -1};
      handler.peer_accounts(handler.self, &asked, 1);
      c->account = asked.account;
    }
  }
  shard.conns.insert(c);
  c->ReadHeader();
}

// One accepting thread: each connection is accepted, and its ends and its
// owner learned, here, so that the shards' threads only read and write;
// the per-account bounds apply there as a shard takes the connection on.
void StroviaHttpServer::AcceptLoop() {
  while (!accepting_stop.load()) {
    {
      std::unique_lock<std::mutex> lock(handoff_mu);
      handoff_taken.wait(lock, [&] { return handoffs < kMaxHandoffs || accepting_stop.load(); });
      if (accepting_stop.load()) return;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const int fd =
        ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    const uint64_t accepted_at = wait_clock.fetch_add(1);
    if (fd < 0) {
      const int error = errno;
      if (accepting_stop.load()) return;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        std::this_thread::sleep_for(kAcceptBackoff);
        continue;
      }
      // A connection that went before it was taken, or a signal.
      if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EPROTO ||
          error == EPERM || error == ENETDOWN || error == ENONET || error == EHOSTUNREACH ||
          error == ENETUNREACH || error == EHOSTDOWN || error == EOPNOTSUPP || error == ETIMEDOUT)
        continue;
      accept_failed = true;
      Stop();
      return;
    }
    auto remote_ip = std::make_shared<std::string>();
    auto local_ip = std::make_shared<std::string>();
    StroviaHttpPeer peer{};
    const bool from_known = from_len > 0 && from_len <= sizeof from &&
                            (from.ss_family == AF_INET || from.ss_family == AF_INET6);
    LearnEnds(fd, *remote_ip, peer.remote_port, *local_ip, peer.local_port,
              from_known ? &from : nullptr, this);
    peer.account = STROVIA_HTTP_ACCOUNT_UNKNOWN;
    if (handler.peer_accounts != nullptr) {
      peer.remote_addr = Bytes(*remote_ip);
      peer.local_addr = Bytes(*local_ip);
      handler.peer_accounts(handler.self, &peer, 1);
    }
    {
      std::lock_guard<std::mutex> lock(handoff_mu);
      ++handoffs;
    }
    Shard* chosen = nullptr;
    try {
      Shard& shard = NextShard();
      chosen = &shard;
      asio::post(shard.io, [this, &shard, accepted_at, fd, peer, remote_ip, local_ip] {
        {
          std::lock_guard<std::mutex> lock(handoff_mu);
          --handoffs;
        }
        handoff_taken.notify_one();
        if (stopping) {
          ::close(fd);
          shard.load.fetch_sub(1, std::memory_order_relaxed);
          return;
        }
        Socket sock(shard.io);
        error_code ec;
        sock.assign(asio::generic::stream_protocol(family, IPPROTO_TCP), fd, ec);
        if (ec) {
          ::close(fd);
          shard.load.fetch_sub(1, std::memory_order_relaxed);
          return;
        }
        Adopt(shard, accepted_at, std::move(sock), true, &peer, std::move(*remote_ip),
              std::move(*local_ip));
      });
    } catch (...) {
      std::lock_guard<std::mutex> lock(handoff_mu);
      --handoffs;
      ::close(fd);
      if (chosen != nullptr) chosen->load.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

// Wakes the accepting threads out of accept(2) and lets them end.
void StroviaHttpServer::StopAccepting() {
  {
    std::lock_guard<std::mutex> lock(handoff_mu);
    accepting_stop = true;
  }
  handoff_taken.notify_all();
  if (listen_fd >= 0) (void)::shutdown(listen_fd, SHUT_RDWR);
}

// No more connections; those waiting for a request or a body end now,
// those being served after their reply. Each shard's connections are seen
// to on its thread; one that moves on before then finds the server stopping.
void StroviaHttpServer::Stop() {
  if (stopping.exchange(true)) return;
  StopAccepting();
  for (auto& shard : shards) {
    asio::post(shard->io, [s = shard.get()] {
      std::vector<std::shared_ptr<Connection>> all(s->conns.begin(), s->conns.end());
      for (auto& c : all) {
        Connection::Phase phase = c->phase;
        if (phase == Connection::Phase::kQueued &&
            c->queue_state.load() == Connection::Queue::kTaken)
          phase = Connection::Phase::kServing;
        switch (phase) {
          case Connection::Phase::kServing:
          case Connection::Phase::kStreaming:
          case Connection::Phase::kWriting:
            c->keep = false;
            break;
          default:
            c->Close();
        }
      }
    });
  }
  {
    std::lock_guard<std::mutex> lock(body_mu);
    body_waiters.clear();
  }
  workers.Stop();
}

namespace {

StroviaHttpServer* Create(const StroviaHttpOptions* options, StroviaHttpHandler handler) {
  // No exception leaves the module: the caller takes null as a failure.
  try {
    auto server = std::make_unique<StroviaHttpServer>();
    server->options = *options;
    if (server->options.header_max_bytes == 0) server->options.header_max_bytes = 64 * 1024;
    if (server->options.keep_alive_requests == 0) server->options.keep_alive_requests = 100;
    if (server->options.read_timeout_usec <= 0) server->options.read_timeout_usec = 5'000'000;
    if (server->options.write_timeout_usec <= 0) server->options.write_timeout_usec = 5'000'000;
    if (server->options.idle_timeout_usec <= 0) server->options.idle_timeout_usec = 2'000'000;
    server->body_budget.SetLimit(server->options.body_buffer_bytes);
    server->workers.SetSize(server->options.threads, server->options.others_threads);
    server->handler = handler;
    server->family = options->ipv6 != 0 ? AF_INET6 : AF_INET;
    const size_t shards = ShardCount();
    for (size_t i = 0; i < shards; ++i) {
      server->shards.push_back(std::make_unique<StroviaHttpServer::Shard>());
      server->shards.back()->guard.emplace(server->shards.back()->io.get_executor());
    }
    return server.release();
  } catch (...) {
    return nullptr;
  }
}

// Binds and listens on the first address the host resolves to in the
// server's family. SO_REUSEADDR only: SO_REUSEPORT would let a second server
// share the port instead of failing with "address already in use".
int Bind(StroviaHttpServer* server, const char* host, int port, int* error) {
  *error = 0;
  if (server->listen_fd >= 0) return STROVIA_HTTP_BIND_FAILED;
  addrinfo hints{};
  hints.ai_family = server->family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr) {
    *error = EADDRNOTAVAIL;
    return STROVIA_HTTP_BIND_FAILED;
  }
  int sock = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      *error = errno;
      continue;
    }
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6)
      (void)::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(sock, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(sock, SOMAXCONN) == 0) break;
    *error = errno;
    ::close(sock);
    sock = -1;
  }
  ::freeaddrinfo(found);
  if (sock < 0) return STROVIA_HTTP_BIND_FAILED;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = errno;
    ::close(sock);
    return STROVIA_HTTP_BIND_FAILED;
  }
  *error = 0;
  server->listen_fd = sock;
  if (addr.ss_family == AF_INET) {
    server->bound_one_address =
        reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr != htonl(INADDR_ANY);
  } else if (addr.ss_family == AF_INET6) {
    server->bound_one_address =
        !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
  }
  if (server->bound_one_address) AddressOf(addr, server->bound_ip, server->bound_port);
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

int Adopt(StroviaHttpServer* server, int fd) {
  try {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return STROVIA_HTTP_FAILED;
    const int family = addr.ss_family;
    const bool tcp_socket = family == AF_INET || family == AF_INET6;
    StroviaHttpServer::Shard& shard = server->NextShard();
    const uint64_t accepted_at = server->wait_clock.fetch_add(1);
    try {
      asio::post(shard.io, [server, &shard, accepted_at, fd, family, tcp_socket] {
        if (server->stopping) {
          ::close(fd);
          shard.load.fetch_sub(1, std::memory_order_relaxed);
          return;
        }
        Socket sock(shard.io);
        error_code ec;
        sock.assign(asio::generic::stream_protocol(family, tcp_socket ? IPPROTO_TCP : 0), fd, ec);
        if (ec) {
          ::close(fd);
          shard.load.fetch_sub(1, std::memory_order_relaxed);
          return;
        }
        server->Adopt(shard, accepted_at, std::move(sock), tcp_socket);
      });
    } catch (...) {
      shard.load.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    return STROVIA_HTTP_DONE;
  } catch (...) {
    return STROVIA_HTTP_FAILED;
  }
}

int Listen(StroviaHttpServer* server) {
  {
    std::lock_guard<std::mutex> lock(server->mu);
    if (server->running) return STROVIA_HTTP_FAILED;
    server->running = true;
    if (server->stopped) {
      server->running = false;
      return STROVIA_HTTP_DONE;
    }
  }
  bool ok = true;
  try {
    // Workers start with SIGPIPE blocked: a write to a vanished client fails
    // with EPIPE instead of ending the process.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    server->workers_left = server->workers.size();
    server->workers.Start([server] { server->Work(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The accepting threads and the shards' start with SIGPIPE blocked as well.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    if (server->listen_fd >= 0) {
      for (size_t i = 0; i < kAcceptThreads; ++i)
        server->acceptors.emplace_back([server] { server->AcceptLoop(); });
    }
    for (size_t i = 1; i < server->shards.size(); ++i) {
      server->shard_threads.emplace_back([server, i] {
        try {
          server->shards[i]->io.run();
        } catch (...) {
          server->shard_failed = true;
          server->Stop();
        }
      });
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    server->shards[0]->io.run();
  } catch (...) {
    ok = false;
    server->Stop();
  }
  for (std::thread& t : server->shard_threads) t.join();
  server->shard_threads.clear();
  server->workers.StopAndJoin();
  server->StopAccepting();
  for (std::thread& t : server->acceptors) t.join();
  server->acceptors.clear();
  ok = ok && !server->accept_failed && !server->shard_failed;
  std::lock_guard<std::mutex> lock(server->mu);
  server->running = false;
  return ok ? STROVIA_HTTP_DONE : STROVIA_HTTP_FAILED;
}

int IsRunning(StroviaHttpServer* server) {
  std::lock_guard<std::mutex> lock(server->mu);
  return server->running ? STROVIA_HTTP_RUNNING : STROVIA_HTTP_STOPPED;
}

void Stop(StroviaHttpServer* server) {
  {
    std::lock_guard<std::mutex> lock(server->mu);
    server->stopped = true;
  }
  // Once the server runs: its workers are started by then.
  asio::post(server->shards[0]->io, [server] { server->Stop(); });
}

void Destroy(StroviaHttpServer* server) {
  if (server->listen_fd >= 0) ::close(server->listen_fd);
  delete server;
}

const StroviaHttpModule kModule = {Create, Bind, Adopt, Listen, IsRunning, Stop, Destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const StroviaHttpModule* strovia_http_module_v5(
    void) {
  return &kModule;
}
