#include "cli/internal/apiserve/httpmodule/connection.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include "cli/internal/apiserve/httpmodule/reply_head.h"

namespace strovia_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr size_t kReadPiece = 16 * 1024;
// A large body is read in large pieces: it must be whole by its deadline.
constexpr size_t kBodyPiece = 256 * 1024;
// A reply is written a piece at a time, each within the write timeout.
constexpr size_t kWritePiece = 256 * 1024;
// What a client may still send after a reply that closes the connection is
// read and dropped this long, so that it sees the reply, not a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);

// A request line of HTTP/1.x with x above 1 is read as HTTP/1.1, the
// highest minor version of its major version that this server speaks; the
// parser would refuse it. The request line stays in the buffer until the
// whole header is in, so this runs until the parser takes it.
void AnswerMinorVersionsAsOneOne(beast::flat_buffer& buf) {
  auto data = buf.data();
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

// A piece of a streamed reply, sent from its shard's thread while the
// worker that made it waits.
struct StreamSink {
  std::shared_ptr<Connection> conn;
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

  // Sends on the connection's thread and waits for the client to take it.
  static bool Send(const std::shared_ptr<Connection>& conn, std::string bytes) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> sent = done->get_future();
    auto text = std::make_shared<std::string>(std::move(bytes));
    asio::post(conn->io(), [conn, text, done] {
      Connection& c = *conn;
      if (c.closed || c.stream_gone) {
        done->set_value(false);
        return;
      }
      c.Deadline(c.server.write_timeout(), [](Connection& self) { self.Close(); });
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

void WatchClient(const std::shared_ptr<Connection>& conn, std::shared_ptr<LiveReply> live) {
  conn->sock.async_wait(Socket::wait_read, [conn, live](error_code ec) {
    Connection& c = *conn;
    if (ec || c.closed || c.phase != Connection::Phase::kStreaming) return;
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

}  // namespace

void GatheredBody::reader::init(const boost::optional<std::uint64_t>& length, error_code& ec) {
  ec = {};
  if (!length || *length > body_.max_size()) return;
  body_.reserve(static_cast<size_t>(*length));
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (body_.capacity() < 4 * kHuge) return;
  const auto at = reinterpret_cast<uintptr_t>(body_.data());
  const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + body_.capacity()) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

Connection::Connection(StroviaHttpServer& s, StroviaHttpServer::Shard& sh, Socket sock)
    : server(s), shard(sh), sock(std::move(sock)), fd(this->sock.native_handle()), timer(sh.io) {}

namespace {

// Under wait_mu.
void LeaveWaiting(StroviaHttpServer& s, Connection& c) {
  if (!c.is_waiting) return;
  c.is_waiting = false;
  auto& list = s.waiting[c.account];
  list.erase(c.in_account);
  if (list.empty()) s.waiting.erase(c.account);
  if (c.other()) s.others_waiting.erase(c.in_others);
}

}  // namespace

void Connection::StopWaiting() {
  std::lock_guard<std::mutex> lock(server.wait_mu);
  LeaveWaiting(server, *this);
}

void Connection::StartWaiting() {
  StroviaHttpServer& s = server;
  // Those past a cap leave the lists at once, so that the caps hold
  // whichever thread closes them.
  std::vector<std::shared_ptr<Connection>> evicted;
  {
    std::lock_guard<std::mutex> lock(s.wait_mu);
    if (!is_waiting) {
      is_waiting = true;
      // A new connection waits from its accept; the shards take connections
      // on in parallel, so one may come to the lists after a later one.
      wait_since = accepted_at != 0 ? std::exchange(accepted_at, 0) : s.wait_clock.fetch_add(1);
      auto after = [this](Connection* other) { return other->wait_since > wait_since; };
      auto& list = s.waiting[account];
      auto at = list.end();
      while (at != list.begin() && after(*std::prev(at))) --at;
      in_account = list.insert(at, this);
      if (other()) {
        auto at_others = s.others_waiting.end();
        while (at_others != s.others_waiting.begin() && after(*std::prev(at_others))) --at_others;
        in_others = s.others_waiting.insert(at_others, this);
      }
    }
    const int64_t mine = account;
    while (true) {
      auto it = s.waiting.find(mine);
      if (it == s.waiting.end() || it->second.size() <= s.per_account()) break;
      Connection* oldest = it->second.front();
      // Alive: a connection leaves the lists before its last reference goes.
      evicted.push_back(oldest->shared_from_this());
      LeaveWaiting(s, *oldest);
    }
    while (s.others_waiting.size() > s.others_total()) {
      Connection* oldest = s.others_waiting.front();
      evicted.push_back(oldest->shared_from_this());
      LeaveWaiting(s, *oldest);
    }
  }
  for (auto& c : evicted) {
    if (&c->shard == &shard) {
      c->Close();
    } else {
      asio::post(c->io(), [c] { c->Close(); });
    }
  }
}

void Connection::Close() {
  if (closed) return;
  closed = true;
  StopWaiting();
  Disarm();
  if (phase == Phase::kQueued) {
    auto queued = Queue::kQueued;
    queue_state.compare_exchange_strong(queued, Queue::kGivenUp);
  }
  server.ReleaseBody(*this);
  {
    std::lock_guard<std::mutex> lock(fd_mu);
    fd_closed = true;
    error_code ignored;
    // Both ways ended already: the close alone releases it.
    if (!(peer_done && send_shut.load())) sock.shutdown(Socket::shutdown_both, ignored);
    sock.close(ignored);
  }
  // The last reference may be this set's.
  auto self = shared_from_this();
  shard.conns.erase(self);
  shard.load.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::Drain() {
  if (server.stopping) {
    Close();
    return;
  }
  phase = Phase::kDraining;
  if (!send_shut.load()) {
    error_code ignored;
    sock.shutdown(Socket::shutdown_send, ignored);
    send_shut = true;
  }
  StartWaiting();
  Deadline(std::chrono::duration_cast<std::chrono::microseconds>(kDrainTime),
           [](Connection& self) { self.Close(); });
  struct Reader {
    std::shared_ptr<Connection> c;
    std::shared_ptr<std::array<char, 4096>> scratch = std::make_shared<std::array<char, 4096>>();
    void operator()(error_code ec = {}, size_t = 0) {
      if (c->closed) return;
      if (ec) {
        c->peer_done = ec == asio::error::eof;
        c->Close();
        return;
      }
      c->sock.async_read_some(asio::buffer(*scratch), *this);
    }
  };
  Reader{shared_from_this()}();
}

void Connection::Refuse(int status, std::string_view text) {
  StopWaiting();
  Write(ErrorReply(status, text), false);
}

void Connection::ReadHeader() {
  StroviaHttpServer& s = server;
  if (s.stopping) {
    Close();
    return;
  }
  parser.emplace();
  parser->header_limit(static_cast<uint32_t>(
      std::min<size_t>(s.options.header_max_bytes, std::numeric_limits<uint32_t>::max())));
  // No limit until a route asks for the body (and says how much it takes).
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser->eager(false);
  body_max = 0;
  body_result = kBodyNotRead;
  continue_sent = false;
  stream_gone = false;
  // What a large body left behind goes back now, not when the connection ends.
  if (buf.capacity() > 64 * 1024) {
    beast::flat_buffer rest;
    rest.commit(asio::buffer_copy(rest.prepare(buf.size()), buf.data()));
    buf = std::move(rest);
  }
  if (buf.size() > 0) {
    phase = Phase::kHeader;
    Deadline(s.read_timeout(), [](Connection& self) { self.Close(); });
  } else {
    phase = Phase::kIdle;
    Deadline(s.idle_timeout(), [](Connection& self) { self.Close(); });
  }
  StartWaiting();
  if (!closed) ReadMoreHeader();
}

void Connection::ReadMoreHeader() {
  if (ParseHeader()) return;
  sock.async_read_some(
      buf.prepare(kReadPiece), [self = shared_from_this()](error_code ec, size_t n) {
        Connection& c = *self;
        if (c.closed) return;
        if (ec || n == 0) {
          c.Close();
          return;
        }
        c.buf.commit(n);
        if (c.phase == Phase::kIdle) {
          // The header's time runs from its first byte.
          c.phase = Phase::kHeader;
          c.Deadline(c.server.read_timeout(), [](Connection& conn) { conn.Close(); });
        }
        c.ReadMoreHeader();
      });
}

bool Connection::ParseHeader() {
  AnswerMinorVersionsAsOneOne(buf);
  error_code ec;
  while (buf.size() > 0 && !parser->is_header_done()) {
    const size_t used = parser->put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more) return false;
    if (ec) break;
    if (used == 0) return false;
  }
  if (ec) {
    if (ec == http::error::header_limit) {
      Refuse(431, "request header too large");
    } else if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
      Refuse(400, "request body could not be read");
    } else {
      Refuse(400, "bad request");
    }
    return true;
  }
  if (!parser->is_header_done()) {
    if (buf.size() >= server.options.header_max_bytes) {
      Refuse(431, "request header too large");
      return true;
    }
    return false;
  }
  // A transfer coding other than chunked alone cannot be read, and the body
  // would otherwise be taken for the next request.
  const auto& h = parser->get();
  if (h.count(http::field::transfer_encoding) > 0 && !parser->chunked()) {
    Refuse(400, "request body could not be read");
    return true;
  }
  if (h.count(http::field::transfer_encoding) > 0) {
    // "chunked" alone: a coding applied before it would go undecoded.
    const std::string_view te(h[http::field::transfer_encoding].data(),
                              h[http::field::transfer_encoding].size());
    size_t tokens = 1 + static_cast<size_t>(std::count(te.begin(), te.end(), ','));
    if (tokens != 1 || h.count(http::field::transfer_encoding) != 1) {
      Refuse(400, "request body could not be read");
      return true;
    }
  }
  HandOver();
  return true;
}

void Connection::HandOver() {
  const auto& h = parser->get();
  version = h.version();
  method = std::string(h.method_string());
  target = std::string(h.target());
  head = h.method() == http::verb::head;
  wants_keep = h.keep_alive();
  fields.clear();
  size_t hosts = 0;
  for (const auto& f : h) {
    if (f.name() == http::field::host) ++hosts;
    fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // HTTP/1.1 requires exactly one Host; HTTP/1.0 at most one.
  if (hosts > 1 || (hosts == 0 && version >= 11)) {
    Refuse(400, "bad request");
    return;
  }
  std::string_view authority;
  std::string path;
  if (SplitAbsoluteTarget(target, authority, path)) {
    // The target's authority stands for the host; the Host field it
    // replaces is ignored, and user information in it is refused.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
      Refuse(400, "bad request");
      return;
    }
    const std::string host(authority);
    bool replaced = false;
    for (auto& [name, value] : fields) {
      if (beast::iequals(name, "Host")) {
        value = host;
        replaced = true;
      }
    }
    if (!replaced) fields.emplace_back("Host", host);
    target = std::move(path);
  }
  StopWaiting();
  Disarm();
  phase = Phase::kQueued;
  server.Enqueue(shared_from_this());
}

void Connection::BodyDone(int result) {
  body_result = result;
  Disarm();
  // The share stays taken while the body waits in the parser for its
  // handler, and while the handler holds its copy.
  phase = Phase::kQueued;
  server.Enqueue(shared_from_this());
}

bool Connection::ParseBody() {
  error_code ec;
  parser->eager(true);
  while (buf.size() > 0 && !parser->is_done()) {
    const size_t used = parser->put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) break;
    if (used == 0) break;
  }
  if (ec == http::error::body_limit) {
    BodyDone(STROVIA_HTTP_READ_TOO_LONG);
    return true;
  }
  if (ec) {
    BodyDone(STROVIA_HTTP_READ_UNREADABLE);
    return true;
  }
  if (parser->is_done()) {
    BodyDone(STROVIA_HTTP_READ_WHOLE);
    return true;
  }
  return false;
}

void Connection::ReadBody() {
  if (ParseBody()) return;
  sock.async_read_some(buf.prepare(body_max > kBodyPiece ? kBodyPiece : kReadPiece),
                       [self = shared_from_this()](error_code ec, size_t n) {
                         Connection& c = *self;
                         // Given up at the deadline: the request is served.
                         if (c.closed || c.phase != Phase::kBody) return;
                         if (ec || n == 0) {
                           c.Close();
                           return;
                         }
                         c.buf.commit(n);
                         c.ReadBody();
                       });
}

void Connection::GatherBody() {
  phase = Phase::kBody;
  Deadline(server.read_timeout(), [](Connection& self) {
    // Time is up: a body still waiting for its share is refused as busy, one
    // not whole as unreadable; either way the route never runs and
    // the connection ends after the reply.
    error_code ignored;
    self.sock.cancel(ignored);
    self.BodyDone(self.body_reserved == 0 ? STROVIA_HTTP_READ_BUSY : STROVIA_HTTP_READ_UNREADABLE);
  });
  const auto& h = parser->get();
  // An HTTP/1.0 client knows no interim replies.
  const bool expects_continue =
      version >= 11 && beast::iequals(h[http::field::expect], "100-continue");
  if (expects_continue && !continue_sent) {
    continue_sent = true;
    auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    asio::async_write(sock, asio::buffer(*text),
                      [self = shared_from_this(), text](error_code ec, size_t) {
                        if (ec && !self->closed) self->Close();
                      });
  }
  // A body that holds its share already reads on; one behind it in the
  // queue must not wait for memory this one holds.
  if (body_reserved.load() > 0) {
    ReadBody();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(server.body_mu);
    server.body_waiters.push_back(shared_from_this());
  }
  server.StartWaitingBodies();
}

size_t Connection::BodyShare() const {
  size_t share = body_max;
  if (!parser->chunked() && parser->content_length()) {
    share = std::min<size_t>(share, static_cast<size_t>(*parser->content_length()));
  }
  return std::max<size_t>(share, 1);
}

void Connection::ReserveChunked() {
  if (parser->chunked()) parser->get().body().reserve(body_max);
}

void Connection::Write(std::string text, bool keep_after, size_t sent) {
  out = std::move(text);
  keep = keep_after;
  phase = Phase::kWriting;
  WriteFrom(sent);
}

size_t Connection::SendNow(std::string_view bytes, bool last) {
  std::lock_guard<std::mutex> lock(fd_mu);
  if (fd_closed) return 0;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full, or failed: Write waits for room, or finds the failure
    }
  }
  if (last && sent == bytes.size() && ::shutdown(fd, SHUT_WR) == 0) send_shut = true;
  return sent;
}

// Each piece must be taken within the write timeout, however slowly the
// client reads on the whole.
void Connection::WriteFrom(size_t offset) {
  if (offset >= out.size()) {
    Disarm();
    std::string().swap(out);
    if (keep && !server.stopping) {
      ReadHeader();
    } else {
      Drain();
    }
    return;
  }
  Deadline(server.write_timeout(), [](Connection& self) { self.Close(); });
  const size_t n = std::min(kWritePiece, out.size() - offset);
  asio::async_write(sock, asio::buffer(out.data() + offset, n),
                    [self = shared_from_this(), offset](error_code ec, size_t sent) {
                      Connection& c = *self;
                      if (c.closed) return;
                      if (ec) {
                        c.Close();
                        return;
                      }
                      c.WriteFrom(offset + sent);
                    });
}

void Connection::Stream(StroviaHttpReply* reply, std::string head_text, bool chunked, bool no_body,
                        bool keep_after) {
  std::shared_ptr<Connection> c = shared_from_this();
  const bool unsized = reply->stream_length < 0;
  auto live = std::make_shared<LiveReply>();
  live->reply = reply;
  bool ok;
  {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> sent = done->get_future();
    auto text = std::make_shared<std::string>(std::move(head_text));
    asio::post(io(), [c, text, done, live, unsized, no_body] {
      Connection& conn = *c;
      if (conn.closed) {
        done->set_value(false);
        return;
      }
      conn.phase = Phase::kStreaming;
      conn.Deadline(conn.server.write_timeout(), [](Connection& self) { self.Close(); });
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
  server.GiveBackShare(*this);
  asio::post(io(), [c, whole, keep_after] {
    if (c->closed) return;
    error_code ignored;
    c->sock.cancel(ignored);  // the watch for the client's close
    if (whole && keep_after && !c->server.stopping) {
      c->ReadHeader();
    } else if (whole) {
      c->Drain();
    } else {
      c->Close();
    }
  });
}

}  // namespace strovia_http
