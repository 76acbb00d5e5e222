// The local API's HTTP transport on Boost.Beast over Boost.Asio, built as the
// module that the listener loads (and linked straight into test programs).
// It knows only the C types of http_transport.h.
//
// Two threads accept connections and learn who owns each client, once; one
// thread runs every connection asynchronously from then on, and parses each
// request with one Beast parser that owns the connection from its first
// byte to its close. A request whose
// header is in goes to a worker; its body is read only when its handler asks
// for it, up to the route's limit, and when it is not in yet the request is
// put off and served again once the body is whole, so a slow client holds
// no worker at any point. Replies are written asynchronously too; only a
// streamed reply's producer runs on a worker, each piece sent before the
// next is made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/internal/apiserve/http_transport.h"
#include "cli/internal/apiserve/httpmodule/body_budget.h"
#include "cli/internal/apiserve/httpmodule/reply_head.h"
#include "cli/internal/apiserve/httpmodule/worker_pool.h"

namespace strovia_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Socket = asio::generic::stream_protocol::socket;
using Steady = std::chrono::steady_clock;
using boost::system::error_code;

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
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // Called as the body's first byte is parsed: only after its route took
    // the length as within its limit, so the reservation is the route's.
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (!length || *length > body_.max_size()) return;
      body_.reserve(static_cast<size_t>(*length));
      AdviseHugePages();
    }

    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      size_t n = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    void AdviseHugePages() {
#ifdef MADV_HUGEPAGE
      constexpr uintptr_t kHuge = uintptr_t{2} << 20;
      if (body_.capacity() < 4 * kHuge) return;
      const auto at = reinterpret_cast<uintptr_t>(body_.data());
      const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
      const uintptr_t end = (at + body_.capacity()) & ~(kHuge - 1);
      if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
    }

    value_type& body_;
  };
};

using Parser = http::request_parser<GatheredBody>;

constexpr size_t kReadPiece = 16 * 1024;
// What a client may still send after a reply that closes the connection is
// read and dropped this long, so that it sees the reply, not a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// Threads accepting connections: with one, clients that open a connection
// per request wait for each lookup of a connection's owner in turn.
constexpr size_t kAcceptThreads = 2;
constexpr size_t kMaxHandoffs = 16;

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

struct Conn;

}  // namespace strovia_http

using namespace strovia_http;

struct StroviaHttpServer {
  StroviaHttpOptions options{};
  StroviaHttpHandler handler{};
  int family = AF_INET;
  int listen_fd = -1;

  asio::io_context io{1};
  // Threads that accept connections and learn who owns each, blocking in
  // accept(2) on listen_fd, and hand them to the transport's thread.
  std::vector<std::thread> acceptors;
  std::atomic<bool> accepting_stop{false};
  // Connections accepted and not yet taken on by the transport's thread: the
  // accepting threads wait while there are many, so that a flood of
  // connections queues in the kernel's backlog, not in memory here, and the
  // per-account bounds apply as fast as connections are accepted.
  std::mutex handoff_mu;
  std::condition_variable handoff_taken;
  size_t handoffs = 0;  // guarded by handoff_mu

  // The transport's thread only.
  std::unordered_set<std::shared_ptr<Conn>> conns;
  // Connections waiting for a request, for a worker or for their close, in
  // the order they began to wait: per account, and of the other accounts.
  std::map<int64_t, std::list<Conn*>> waiting;
  std::list<Conn*> others_waiting;
  BodyBudget body_budget;
  std::deque<std::shared_ptr<Conn>> body_waiters;
  bool stopping = false;
  bool accept_failed = false;

  WorkerPool workers;
  std::mutex mu;
  bool running = false;  // guarded by mu
  bool stopped = false;  // guarded by mu
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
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
  void Adopt(Socket sock, bool tcp_socket, const StroviaHttpPeer* peer = nullptr,
             std::string remote_ip = {}, std::string local_ip = {});
  void Stop();
  void Work();
  void Enqueue(const std::shared_ptr<Conn>& c);
  void GiveBackShare(Conn& c);
  bool TakeBody(Conn& c, size_t share);
  void ReleaseBody(Conn& c);
  void StartWaitingBodies();
};

namespace strovia_http {

// One connection, from its accept to its close. Owned by the transport's
// thread, except while a worker serves its request (phase kServing or
// kStreaming), when the worker reads its parser and buffer and the
// transport's thread leaves them alone.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class Phase { kIdle, kHeader, kQueued, kServing, kBody, kWriting, kStreaming, kDraining };

  Conn(StroviaHttpServer& s, Socket sock) : server(s), sock(std::move(sock)), timer(s.io) {}

  StroviaHttpServer& server;
  Socket sock;
  asio::steady_timer timer;
  uint64_t timer_gen = 0;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  Phase phase = Phase::kIdle;
  bool closed = false;

  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  int64_t account = STROVIA_HTTP_ACCOUNT_UNKNOWN;
  size_t served = 0;

  // Where it is in the waiting lists.
  bool is_waiting = false;
  std::list<Conn*>::iterator in_account, in_others;

  // Where its request is between the queue and the workers: set by the
  // queue, then by the worker that takes it or the deadline that gives up on
  // it, whichever comes first.
  enum class Queue { kQueued, kTaken, kGivenUp };
  std::atomic<Queue> queue_state{Queue::kQueued};
  bool counted_other = false;  // under the worker pool's lock

  // The body its handler asked for: how much of it at most, and, once read,
  // how that went (a STROVIA_HTTP_READ_* result, or kBodyNotRead).
  size_t body_max = 0;
  static constexpr int kBodyNotRead = -1;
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

  bool other() const { return account != server.options.serving_account; }
  bool has_body() const {
    return parser && (parser->chunked() || parser->content_length().value_or(0) > 0);
  }

  // Arms the connection's one timer; a later arm or Close disarms it.
  template <typename F>
  void Deadline(std::chrono::microseconds after, F on_expiry) {
    const uint64_t gen = ++timer_gen;
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this(), gen, on_expiry](error_code ec) {
      if (ec || self->closed || gen != self->timer_gen) return;
      on_expiry(*self);
    });
  }
  void Disarm() {
    ++timer_gen;
    timer.cancel();
  }
};

void Close(Conn& c);
void StartRequest(Conn& c);
void WriteOut(Conn& c);

void StopWaiting(Conn& c) {
  if (!c.is_waiting) return;
  c.is_waiting = false;
  auto& list = c.server.waiting[c.account];
  list.erase(c.in_account);
  if (list.empty()) c.server.waiting.erase(c.account);
  if (c.other()) c.server.others_waiting.erase(c.in_others);
}

// The connection begins to wait; past a cap the oldest waiting connection of
// its account (or of the other accounts) is closed.
void StartWaiting(Conn& c) {
  StroviaHttpServer& s = c.server;
  if (!c.is_waiting) {
    c.is_waiting = true;
    auto& list = s.waiting[c.account];
    c.in_account = list.insert(list.end(), &c);
    if (c.other()) c.in_others = s.others_waiting.insert(s.others_waiting.end(), &c);
  }
  const int64_t account = c.account;
  while (true) {
    auto it = s.waiting.find(account);
    if (it == s.waiting.end() || it->second.size() <= s.per_account()) break;
    Close(*it->second.front());
  }
  while (s.others_waiting.size() > s.others_total()) Close(*s.others_waiting.front());
}

void Close(Conn& c) {
  if (c.closed) return;
  c.closed = true;
  StopWaiting(c);
  c.Disarm();
  if (c.phase == Conn::Phase::kQueued) {
    auto queued = Conn::Queue::kQueued;
    c.queue_state.compare_exchange_strong(queued, Conn::Queue::kGivenUp);
  }
  c.server.ReleaseBody(c);
  error_code ignored;
  c.sock.shutdown(Socket::shutdown_both, ignored);
  c.sock.close(ignored);
  // The last reference may be this set's.
  auto self = c.shared_from_this();
  c.server.conns.erase(self);
}

// After a reply that ends the connection: no more requests are parsed, what
// the client still sends is dropped for a while, then the socket is closed.
void Drain(Conn& c) {
  if (c.server.stopping) {
    Close(c);
    return;
  }
  c.phase = Conn::Phase::kDraining;
  error_code ignored;
  c.sock.shutdown(Socket::shutdown_send, ignored);
  StartWaiting(c);
  c.Deadline(std::chrono::duration_cast<std::chrono::microseconds>(kDrainTime),
             [](Conn& self) { Close(self); });
  struct Reader {
    std::shared_ptr<Conn> c;
    std::shared_ptr<std::array<char, 4096>> scratch = std::make_shared<std::array<char, 4096>>();
    void operator()(error_code ec = {}, size_t = 0) {
      if (c->closed) return;
      if (ec) {
        Close(*c);
        return;
      }
      c->sock.async_read_some(asio::buffer(*scratch), *this);
    }
  };
  Reader{c.shared_from_this()}();
}

// Answers a request the transport refuses itself, and ends the connection.
void Refuse(Conn& c, int status, std::string_view text) {
  StopWaiting(c);
  c.out = ErrorReply(status, text);
  c.keep = false;
  WriteOut(c);
}

void ReadHeader(Conn& c);

// A request line of HTTP/1.x with x above 1 is read as HTTP/1.1, the
// highest minor version of its major version that this server speaks; the
// parser would refuse it. The request line stays in the buffer until the
// whole header is in, so this runs until the parser takes it.
void AnswerMinorVersionsAsOneOne(Conn& c) {
  auto data = c.buf.data();
  char* begin = static_cast<char*>(data.data());
  const std::string_view text(begin, data.size());
  const size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return;
  char* version = begin + eol - 8;
  if (std::string_view(version, 7) == "HTTP/1." && version[7] >= '2' && version[7] <= '9' &&
      version[-1] == ' ')
    version[7] = '1';
}

// The target of an absolute-form request split into its authority and its
// path with the query ("/" when it has none); false when the target is not
// in that form. The scheme is that of HTTP, in any letter case.
bool SplitAbsoluteTarget(std::string_view target, std::string_view& authority, std::string& path) {
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const beast::string_view scheme(target.data(), scheme_end);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return false;
  const std::string_view rest = target.substr(scheme_end + 3);
  const size_t end = rest.find_first_of("/?#");
  authority = rest.substr(0, end);
  path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  return true;
}

// Takes the header as parsed, checks what the parser leaves to its user
// (the Host field, the target's form) and sends the request to a worker.
void HandOver(Conn& c) {
  const auto& h = c.parser->get();
  c.version = h.version();
  c.method = std::string(h.method_string());
  c.target = std::string(h.target());
  c.head = h.method() == http::verb::head;
  c.wants_keep = h.keep_alive();
  c.fields.clear();
  size_t hosts = 0;
  for (const auto& f : h) {
    if (f.name() == http::field::host) ++hosts;
    c.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // HTTP/1.1 requires exactly one Host; HTTP/1.0 at most one.
  if (hosts > 1 || (hosts == 0 && c.version >= 11)) {
    Refuse(c, 400, "bad request");
    return;
  }
  std::string_view authority;
  std::string path;
  if (SplitAbsoluteTarget(c.target, authority, path)) {
    // The target's authority stands for the host; the Host field it
    // replaces is ignored, and user information in it is refused.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
      Refuse(c, 400, "bad request");
      return;
    }
    const std::string host(authority);
    bool replaced = false;
    for (auto& [name, value] : c.fields) {
      if (beast::iequals(name, "Host")) {
        value = host;
        replaced = true;
      }
    }
    if (!replaced) c.fields.emplace_back("Host", host);
    c.target = std::move(path);
  }
  StopWaiting(c);
  c.Disarm();
  c.phase = Conn::Phase::kQueued;
  c.server.Enqueue(c.shared_from_this());
}

// Feeds what is buffered to the parser; true when the header is whole (or
// the connection has been dealt with).
bool ParseHeader(Conn& c) {
  AnswerMinorVersionsAsOneOne(c);
  error_code ec;
  while (c.buf.size() > 0 && !c.parser->is_header_done()) {
    const size_t used = c.parser->put(c.buf.data(), ec);
    c.buf.consume(used);
    if (ec == http::error::need_more) return false;
    if (ec) break;
    if (used == 0) return false;
  }
  if (ec) {
    if (ec == http::error::header_limit) {
      Refuse(c, 431, "request header too large");
    } else if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
      Refuse(c, 400, "request body could not be read");
    } else {
      Refuse(c, 400, "bad request");
    }
    return true;
  }
  if (!c.parser->is_header_done()) {
    if (c.buf.size() >= c.server.options.header_max_bytes) {
      Refuse(c, 431, "request header too large");
      return true;
    }
    return false;
  }
  // A transfer coding other than chunked alone cannot be read, and the body
  // would otherwise be taken for the next request.
  const auto& h = c.parser->get();
  if (h.count(http::field::transfer_encoding) > 0 && !c.parser->chunked()) {
    Refuse(c, 400, "request body could not be read");
    return true;
  }
  if (h.count(http::field::transfer_encoding) > 0) {
    // "chunked" alone: a coding applied before it would go undecoded.
    const std::string_view te(h[http::field::transfer_encoding].data(),
                              h[http::field::transfer_encoding].size());
    size_t tokens = 1 + static_cast<size_t>(std::count(te.begin(), te.end(), ','));
    if (tokens != 1 || h.count(http::field::transfer_encoding) != 1) {
      Refuse(c, 400, "request body could not be read");
      return true;
    }
  }
  HandOver(c);
  return true;
}

void ReadHeader(Conn& c) {
  if (ParseHeader(c)) return;
  c.sock.async_read_some(c.buf.prepare(kReadPiece),
                         [self = c.shared_from_this()](error_code ec, size_t n) {
                           Conn& c = *self;
                           if (c.closed) return;
                           if (ec || n == 0) {
                             Close(c);
                             return;
                           }
                           c.buf.commit(n);
                           if (c.phase == Conn::Phase::kIdle) {
                             // The header's time runs from its first byte.
                             c.phase = Conn::Phase::kHeader;
                             c.Deadline(c.server.read_timeout(), [](Conn& self) { Close(self); });
                           }
                           ReadHeader(c);
                         });
}

// The next request on the connection: what is buffered already is parsed
// first (a pipelined request), else the connection waits for one.
void StartRequest(Conn& c) {
  StroviaHttpServer& s = c.server;
  if (s.stopping) {
    Close(c);
    return;
  }
  c.parser.emplace();
  c.parser->header_limit(static_cast<uint32_t>(
      std::min<size_t>(s.options.header_max_bytes, std::numeric_limits<uint32_t>::max())));
  // No limit until a route asks for the body (and says how much it takes).
  c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  c.parser->eager(false);
  c.body_max = 0;
  c.body_result = Conn::kBodyNotRead;
  c.continue_sent = false;
  c.stream_gone = false;
  // What a large body left behind goes back now, not when the connection ends.
  if (c.buf.capacity() > 64 * 1024) {
    beast::flat_buffer rest;
    rest.commit(asio::buffer_copy(rest.prepare(c.buf.size()), c.buf.data()));
    c.buf = std::move(rest);
  }
  if (c.buf.size() > 0) {
    c.phase = Conn::Phase::kHeader;
    c.Deadline(s.read_timeout(), [](Conn& self) { Close(self); });
  } else {
    c.phase = Conn::Phase::kIdle;
    c.Deadline(s.idle_timeout(), [](Conn& self) { Close(self); });
  }
  StartWaiting(c);
  if (!c.closed) ReadHeader(c);
}

void ReadBody(Conn& c);

void BodyDone(Conn& c, int result) {
  c.body_result = result;
  c.Disarm();
  // The share stays taken while the body waits in the parser for its
  // handler, and while the handler holds its copy.
  c.phase = Conn::Phase::kQueued;
  c.server.Enqueue(c.shared_from_this());
}

bool ParseBody(Conn& c) {
  error_code ec;
  c.parser->eager(true);
  while (c.buf.size() > 0 && !c.parser->is_done()) {
    const size_t used = c.parser->put(c.buf.data(), ec);
    c.buf.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) break;
    if (used == 0) break;
  }
  if (ec == http::error::body_limit) {
    BodyDone(c, STROVIA_HTTP_READ_TOO_LONG);
    return true;
  }
  if (ec) {
    BodyDone(c, STROVIA_HTTP_READ_UNREADABLE);
    return true;
  }
  if (c.parser->is_done()) {
    BodyDone(c, STROVIA_HTTP_READ_WHOLE);
    return true;
  }
  return false;
}

void ReadBody(Conn& c) {
  if (ParseBody(c)) return;
  // A large body is read in large pieces: it must be whole by its deadline.
  constexpr size_t kBodyPiece = 256 * 1024;
  c.sock.async_read_some(c.buf.prepare(c.body_max > kBodyPiece ? kBodyPiece : kReadPiece),
                         [self = c.shared_from_this()](error_code ec, size_t n) {
                           Conn& c = *self;
                           // Given up at the deadline: the request is served.
                           if (c.closed || c.phase != Conn::Phase::kBody) return;
                           if (ec || n == 0) {
                             Close(c);
                             return;
                           }
                           c.buf.commit(n);
                           ReadBody(c);
                         });
}

// A body its handler asked for and that is not whole yet: it is read once
// its share of the body buffer is free, by its deadline.
void GatherBody(Conn& c) {
  c.phase = Conn::Phase::kBody;
  c.Deadline(c.server.read_timeout(), [](Conn& self) {
    // Time is up: a body still waiting for its share is refused as busy, one
    // not whole as unreadable; either way the route never runs and
    // the connection ends after the reply.
    error_code ignored;
    self.sock.cancel(ignored);
    BodyDone(self, self.body_reserved == 0 ? STROVIA_HTTP_READ_BUSY : STROVIA_HTTP_READ_UNREADABLE);
  });
  const auto& h = c.parser->get();
  // An HTTP/1.0 client knows no interim replies.
  const bool expects_continue =
      c.version >= 11 && beast::iequals(h[http::field::expect], "100-continue");
  if (expects_continue && !c.continue_sent) {
    c.continue_sent = true;
    auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    asio::async_write(c.sock, asio::buffer(*text),
                      [self = c.shared_from_this(), text](error_code ec, size_t) {
                        if (ec && !self->closed) Close(*self);
                      });
  }
  // A body that holds its share already reads on; one behind it in the
  // queue must not wait for memory this one holds.
  if (c.body_reserved.load() > 0) {
    ReadBody(c);
    return;
  }
  c.server.body_waiters.push_back(c.shared_from_this());
  c.server.StartWaitingBodies();
}

// Sends c.out from `offset`, a piece at a time: each piece must be taken
// within the write timeout, however slowly the client reads on the whole.
// Then goes on with the next request or ends the connection.
void WriteFrom(Conn& c, size_t offset) {
  constexpr size_t kPiece = 256 * 1024;
  if (offset >= c.out.size()) {
    c.Disarm();
    std::string().swap(c.out);
    if (c.keep && !c.server.stopping) {
      StartRequest(c);
    } else {
      Drain(c);
    }
    return;
  }
  c.Deadline(c.server.write_timeout(), [](Conn& self) { Close(self); });
  const size_t n = std::min(kPiece, c.out.size() - offset);
  asio::async_write(c.sock, asio::buffer(c.out.data() + offset, n),
                    [self = c.shared_from_this(), offset](error_code ec, size_t sent) {
                      Conn& c = *self;
                      if (c.closed) return;
                      if (ec) {
                        Close(c);
                        return;
                      }
                      WriteFrom(c, offset + sent);
                    });
}

void WriteOut(Conn& c) {
  c.phase = Conn::Phase::kWriting;
  WriteFrom(c, 0);
}

// A piece of a streamed reply, sent from the transport's thread while the
// worker that made it waits.
struct StreamSink {
  std::shared_ptr<Conn> conn;
  bool chunked = false;
  int64_t left = -1;  // bytes still owed by a sized stream; -1: unsized
  bool failed = false;

  static int Write(void* self, const char* data, size_t size) {
    auto* s = static_cast<StreamSink*>(self);
    if (s->failed) return STROVIA_HTTP_CLIENT_GONE;
    if (size == 0) return STROVIA_HTTP_SENT;
    if (!s->chunked && s->left >= 0) {
      if (static_cast<uint64_t>(size) > static_cast<uint64_t>(s->left)) {
        s->failed = true;  // more than announced: the connection cannot carry it
        return STROVIA_HTTP_CLIENT_GONE;
      }
      s->left -= static_cast<int64_t>(size);
    }
    std::string piece;
    if (s->chunked) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", size);
      piece.append(hex).append(data, size).append("\r\n");
    } else {
      piece.assign(data, size);
    }
    if (!Send(s->conn, std::move(piece))) s->failed = true;
    return s->failed ? STROVIA_HTTP_CLIENT_GONE : STROVIA_HTTP_SENT;
  }

  // Sends on the transport's thread and waits for the client to take it.
  static bool Send(const std::shared_ptr<Conn>& conn, std::string bytes) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> sent = done->get_future();
    auto text = std::make_shared<std::string>(std::move(bytes));
    asio::post(conn->server.io, [conn, text, done] {
      Conn& c = *conn;
      if (c.closed || c.stream_gone) {
        done->set_value(false);
        return;
      }
      c.Deadline(c.server.write_timeout(), [](Conn& self) { Close(self); });
      asio::async_write(c.sock, asio::buffer(*text), [conn, text, done](error_code ec, size_t) {
        if (!conn->closed) conn->Disarm();
        done->set_value(!ec && !conn->closed);
      });
    });
    return sent.get();
  }
};

// Watches a chunked stream's connection for its client's close: a stream
// waiting for its next event would otherwise notice only at its next write.
struct LiveReply {
  std::mutex mu;
  StroviaHttpReply* reply;  // null once released
};

void WatchClient(const std::shared_ptr<Conn>& conn, std::shared_ptr<LiveReply> live) {
  conn->sock.async_wait(Socket::wait_read, [conn, live](error_code ec) {
    Conn& c = *conn;
    if (ec || c.closed || c.phase != Conn::Phase::kStreaming) return;
    char byte;
    const ssize_t n = ::recv(c.sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      c.stream_gone = true;
      std::lock_guard<std::mutex> lock(live->mu);
      if (live->reply != nullptr && live->reply->client_gone != nullptr)
        live->reply->client_gone(live->reply);
    }
    // Bytes sent while the stream runs wait for the stream's end.
  });
}

// The share of the body memory a body takes: its length, or for a chunked
// one the most its route reads.
size_t BodyShare(const Conn& c) {
  size_t share = c.body_max;
  if (!c.parser->chunked() && c.parser->content_length()) {
    share = std::min<size_t>(share, static_cast<size_t>(*c.parser->content_length()));
  }
  return std::max<size_t>(share, 1);
}

// A chunked body may run to its limit, which its share already holds: room
// for all of it now, rather than a buffer that doubles as it grows and
// briefly holds one and a half times it.
void ReserveChunked(Conn& c) {
  if (c.parser->chunked()) c.parser->get().body().reserve(c.body_max);
}

// The body source of the request a worker serves.
struct BodySource {
  std::shared_ptr<Conn> conn;
  bool asked = false;
  bool deferred = false;
  bool whole = false;

  static int Read(void* self, size_t max_wire, StroviaHttpBodySink sink) {
    auto* b = static_cast<BodySource*>(self);
    Conn& c = *b->conn;
    if (b->asked) return STROVIA_HTTP_READ_UNREADABLE;
    b->asked = true;
    if (!c.has_body()) {
      b->whole = true;
      return STROVIA_HTTP_READ_WHOLE;
    }
    if (c.body_result == Conn::kBodyNotRead) {
      if (c.parser->content_length() && *c.parser->content_length() > max_wire)
        return STROVIA_HTTP_READ_TOO_LONG;
      c.body_max = max_wire;
      c.parser->body_limit(max_wire);
      // Not one byte into the parser before the body's share is taken: when
      // it is not free now, the body waits for it without a worker.
      if (!c.server.TakeBody(c, BodyShare(c))) {
        b->deferred = true;
        return STROVIA_HTTP_READ_NOT_IN_YET;
      }
      ReserveChunked(c);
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

bool StroviaHttpServer::TakeBody(Conn& c, size_t share) {
  if (c.body_reserved.load() > 0) return true;
  if (!body_budget.Take(share)) return false;
  c.body_reserved = share;
  return true;
}

// From any thread: the bodies waiting for memory are looked at on the
// transport's thread.
void StroviaHttpServer::ReleaseBody(Conn& c) {
  const size_t held = c.body_reserved.exchange(0);
  if (held == 0) return;
  body_budget.GiveBack(held);
  asio::post(io, [this] { StartWaitingBodies(); });
}

// Bodies waiting for their share of the memory, oldest first.
void StroviaHttpServer::StartWaitingBodies() {
  while (!body_waiters.empty()) {
    std::shared_ptr<Conn> c = body_waiters.front();
    if (c->closed || c->phase != Conn::Phase::kBody) {
      body_waiters.pop_front();
      continue;
    }
    if (c->body_reserved.load() == 0) {
      if (!TakeBody(*c, BodyShare(*c))) return;
      ReserveChunked(*c);
    }
    body_waiters.pop_front();
    ReadBody(*c);
  }
}

void StroviaHttpServer::Enqueue(const std::shared_ptr<Conn>& c) {
  c->queue_state = Conn::Queue::kQueued;
  if (c->other()) {
    workers.PushOther(c, &c->counted_other);
  } else {
    workers.PushOwn(c);
  }
  if (c->other()) {
    // Waiting for a worker of its share holds no thread, but counts as
    // waiting, and not for ever.
    StartWaiting(*c);
    if (c->closed) return;
    c->Deadline(read_timeout(), [](Conn& self) {
      auto queued = Conn::Queue::kQueued;
      if (self.queue_state.compare_exchange_strong(queued, Conn::Queue::kGivenUp)) Close(self);
    });
  }
}

// The worker serving c no longer counts against its account's share;
// another account's request that waited for it may go now.
void StroviaHttpServer::GiveBackShare(Conn& c) { workers.GiveBack(c.counted_other); }

void StroviaHttpServer::Work() {
  while (true) {
    std::shared_ptr<Conn> c = workers.Take();
    if (c == nullptr) break;
    auto queued = Conn::Queue::kQueued;
    if (!c->queue_state.compare_exchange_strong(queued, Conn::Queue::kTaken)) {
      workers.GiveBack(c->counted_other);
      continue;  // this worker looks at the queues again itself
    }
    // The transport's thread leaves the connection alone from here on: it
    // must not time the wait for a worker out any more.
    asio::post(io, [c] {
      if (!c->closed) {
        StopWaiting(*c);
        c->Disarm();
        c->phase = Conn::Phase::kServing;
      }
    });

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
      asio::post(io, [c] {
        if (c->closed) return;
        if (c->server.stopping) {
          Close(*c);
          return;
        }
        GatherBody(*c);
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
      asio::post(io, [c, out = std::move(out), keep]() mutable {
        if (c->closed) return;
        c->out = std::move(out);
        c->keep = keep;
        WriteOut(*c);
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
    auto live = std::make_shared<LiveReply>();
    live->reply = reply;
    bool ok;
    {
      auto done = std::make_shared<std::promise<bool>>();
      std::future<bool> sent = done->get_future();
      auto text = std::make_shared<std::string>(std::move(head_text));
      asio::post(io, [c, text, done, live, unsized, no_body] {
        Conn& conn = *c;
        if (conn.closed) {
          done->set_value(false);
          return;
        }
        conn.phase = Conn::Phase::kStreaming;
        conn.Deadline(conn.server.write_timeout(), [](Conn& self) { Close(self); });
        asio::async_write(conn.sock, asio::buffer(*text),
                          [c, text, done, live, unsized, no_body](error_code ec, size_t) {
                            if (!c->closed) c->Disarm();
                            const bool ok = !ec && !c->closed;
                            if (ok && unsized && !no_body) WatchClient(c, live);
                            done->set_value(ok);
                          });
      });
      ok = sent.get();
    }
    bool whole = ok;
    if (ok && !no_body) {
      StreamSink sink{c, chunked, unsized ? -1 : reply->stream_length, false};
      StroviaHttpChunkSink chunks{&sink, &StreamSink::Write};
      reply->stream(reply, &chunks);
      whole = !sink.failed && (unsized || sink.left == 0);
      if (whole && chunked) whole = StreamSink::Send(c, "0\r\n\r\n");
    }
    {
      std::lock_guard<std::mutex> lock(live->mu);
      live->reply = nullptr;
    }
    reply->release(reply);
    GiveBackShare(*c);
    asio::post(io, [c, whole, keep_sized] {
      if (c->closed) return;
      error_code ignored;
      c->sock.cancel(ignored);  // the watch for the client's close
      if (whole && keep_sized && !c->server.stopping) {
        StartRequest(*c);
      } else if (whole) {
        Drain(*c);
      } else {
        Close(*c);
      }
    });
  }
  if (workers_left.fetch_sub(1) == 1) {
    asio::post(io, [this] { guard.reset(); });
  }
}

// The client's ends of a TCP connection.
void LearnEnds(int fd, std::string& remote_ip, int& remote_port, std::string& local_ip,
               int& local_port) {
  int yes = 1;
  // A reply's header and body may go out in separate writes; without this
  // the second waits for the client's delayed acknowledgement.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    AddressOf(addr, remote_ip, remote_port);
  }
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    AddressOf(addr, local_ip, local_port);
  }
}

void StroviaHttpServer::Adopt(Socket sock, bool tcp_socket, const StroviaHttpPeer* peer,
                              std::string remote_ip, std::string local_ip) {
  auto c = std::make_shared<Conn>(*this, std::move(sock));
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
  conns.insert(c);
  StartRequest(*c);
}

// One accepting thread: each connection is accepted, and its ends and its
// owner learned, here, so that the transport's thread only reads and
// writes; the per-account bounds apply there as it takes the connection on.
void StroviaHttpServer::AcceptLoop() {
  while (!accepting_stop.load()) {
    {
      std::unique_lock<std::mutex> lock(handoff_mu);
      handoff_taken.wait(lock, [&] { return handoffs < kMaxHandoffs || accepting_stop.load(); });
      if (accepting_stop.load()) return;
    }
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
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
      asio::post(io, [this] {
        accept_failed = true;
        Stop();
      });
      return;
    }
    auto remote_ip = std::make_shared<std::string>();
    auto local_ip = std::make_shared<std::string>();
    StroviaHttpPeer peer{};
    LearnEnds(fd, *remote_ip, peer.remote_port, *local_ip, peer.local_port);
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
    try {
      asio::post(io, [this, fd, peer, remote_ip, local_ip] {
        {
          std::lock_guard<std::mutex> lock(handoff_mu);
          --handoffs;
        }
        handoff_taken.notify_one();
        if (stopping) {
          ::close(fd);
          return;
        }
        Socket sock(io);
        error_code ec;
        sock.assign(asio::generic::stream_protocol(family, IPPROTO_TCP), fd, ec);
        if (ec) {
          ::close(fd);
          return;
        }
        Adopt(std::move(sock), true, &peer, std::move(*remote_ip), std::move(*local_ip));
      });
    } catch (...) {
      std::lock_guard<std::mutex> lock(handoff_mu);
      --handoffs;
      ::close(fd);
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

// On the transport's thread: no more connections; those waiting for a
// request or a body end now, those being served after their reply.
void StroviaHttpServer::Stop() {
  if (stopping) return;
  stopping = true;
  StopAccepting();
  std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (auto& c : all) {
    switch (c->phase) {
      case Conn::Phase::kServing:
      case Conn::Phase::kStreaming:
      case Conn::Phase::kWriting:
        c->keep = false;
        break;
      default:
        Close(*c);
    }
  }
  body_waiters.clear();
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
    server->guard.emplace(server->io.get_executor());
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
    asio::post(server->io, [server, fd, family, tcp_socket] {
      if (server->stopping) {
        ::close(fd);
        return;
      }
      Socket sock(server->io);
      error_code ec;
      sock.assign(asio::generic::stream_protocol(family, tcp_socket ? IPPROTO_TCP : 0), fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      server->Adopt(std::move(sock), tcp_socket);
    });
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
    // The accepting threads start with SIGPIPE blocked as well.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    if (server->listen_fd >= 0) {
      for (size_t i = 0; i < kAcceptThreads; ++i)
        server->acceptors.emplace_back([server] { server->AcceptLoop(); });
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    server->io.run();
  } catch (...) {
    ok = false;
  }
  server->workers.StopAndJoin();
  server->StopAccepting();
  for (std::thread& t : server->acceptors) t.join();
  server->acceptors.clear();
  ok = ok && !server->accept_failed;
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
  asio::post(server->io, [server] { server->Stop(); });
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
