// The local API's HTTP transport on cpp-httplib, built as the module that
// the listener loads (and linked straight into test programs). It knows only
// the C types of http_transport.h.
//
// The library parses request lines and headers, frames chunked replies and
// decodes chunked and compressed bodies. Accepting, and reading each header
// until it is whole, are ours (accept_loop.h), and so is the connection
// under the library (Connection below), so that the library reads only what
// we let it: a header already in, and a body only when the handler, having
// authenticated the request and found its route, asks for it up to the
// route's limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "cli/internal/apiserve/http_transport.h"
#include "cli/internal/apiserve/httpmodule/accept_loop.h"

namespace {

using Steady = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the pool's threads block SIGPIPE instead
#endif

int MillisUntil(Steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

bool WaitFor(int sock, short events, Steady::time_point deadline) {
  while (true) {
    pollfd p{sock, events, 0};
    const int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One request on an accepted connection, as the library reads and writes
// it. The accept loop has read the whole header into the connection's
// buffer already; every read draws on an allowance: the header gets a fixed
// one and never waits on the socket, the body none until the handler asks
// for it, so nothing the client sends is taken in unless something decided
// to.
class Connection final : public httplib::Stream {
 public:
  Connection(strovia_http::Conn& conn, std::chrono::microseconds read_timeout,
             std::chrono::microseconds write_timeout)
      : conn_(conn), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return conn_.pending() > 0 || WaitFor(conn_.sock, POLLIN, Steady::now() + read_timeout_);
  }
  bool is_writable() const override {
    return WaitFor(conn_.sock, POLLOUT, Steady::now() + write_timeout_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (allowance_ == 0) {
      allowance_spent_ = true;
      return -1;
    }
    size = std::min(size, allowance_);
    if (conn_.pending() == 0) {
      // A header is read only from what the accept loop gathered.
      if (in_header_) return -1;
      if (!WaitFor(conn_.sock, POLLIN,
                   std::min(Steady::now() + read_timeout_, conn_.body_deadline)))
        return -1;
      conn_.in.resize(kReadChunk);
      conn_.off = 0;
      ssize_t n;
      do {
        n = ::recv(conn_.sock, conn_.in.data(), kReadChunk, 0);
      } while (n < 0 && errno == EINTR);
      conn_.in.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return -1;
    }
    const size_t n = std::min(size, conn_.pending());
    std::memcpy(ptr, conn_.in.data() + conn_.off, n);
    conn_.off += n;
    allowance_ -= n;
    return static_cast<ssize_t>(n);
  }

  // All of it or a failure: the client must take each piece of a reply
  // within the write timeout, however little it reads at a time, so a reply
  // it does not read ends the connection rather than holding its worker.
  ssize_t write(const char* ptr, size_t size) override {
    // The reply to a request served again once its body is in is the one
    // that goes out.
    if (deferred_) return static_cast<ssize_t>(size);
    const Steady::time_point deadline = Steady::now() + write_timeout_;
    size_t sent = 0;
    while (sent < size) {
      if (!WaitFor(conn_.sock, POLLOUT, deadline)) return -1;
      const ssize_t n = ::send(conn_.sock, ptr + sent, size - sent, kSendFlags | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
      }
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.remote_ip;
    port = conn_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.local_ip;
    port = conn_.local_port;
  }
  socket_t socket() const override { return conn_.sock; }

  // A new request: its line and header may take `header_max` bytes.
  void BeginRequest(size_t header_max) {
    request_start_ = conn_.off;
    deferred_ = false;
    allowance_ = header_max;
    in_header_ = true;
    allowance_spent_ = false;
    request_ = nullptr;
    expects_continue_ = false;
    body_unread_ = false;
  }

  // The library has read the header: nothing more is read until the body is
  // asked for. The client's "Expect: 100-continue" is answered then, not now:
  // a request refused without its body never invites it.
  void HeaderRead(httplib::Request& req) {
    request_ = &req;
    allowance_ = 0;
    in_header_ = false;
    // Ranges are the handler's to answer (it sees the header): the library
    // would otherwise cut a reply's body without making it a 206.
    req.ranges.clear();
    const std::string expect = req.get_header_value("Expect");
    if (strcasecmp(expect.c_str(), "100-continue") == 0) {
      expects_continue_ = !conn_.continue_sent;
      req.headers.erase("Expect");
    }
  }

  // The body the handler asks for is all in the buffer already (or reading
  // it needs no wait: a second serve, or a malformed chunked body that the
  // library will refuse). Otherwise the request is put off: the accept loop
  // gathers the body, holding no worker, and serves the request again; the
  // client waiting for "100 Continue" gets it now.
  bool DeferUnlessWhole(int framing, uint64_t length, size_t max_wire) {
    if (conn_.body_gathered) return false;
    conn_.body_deadline = Steady::now() + read_timeout_;
    const size_t gather = std::min(max_wire, strovia_http::kBodyGatherMax);
    if (conn_.pending() >= gather) return false;
    if (framing == STROVIA_HTTP_BODY_LENGTH) {
      if (conn_.pending() >= length) return false;
    } else if (framing == STROVIA_HTTP_BODY_CHUNKED) {
      size_t pos = conn_.off;
      if (strovia_http::ChunkedEnd(conn_.in, pos) != strovia_http::kChunkedMore) return false;
    } else {
      return false;
    }
    if (expects_continue_) {
      expects_continue_ = false;
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (write(kContinue, sizeof kContinue - 1) != static_cast<ssize_t>(sizeof kContinue - 1))
        return false;  // the read that follows fails on the same socket
      conn_.continue_sent = true;
    }
    conn_.body_framing = framing == STROVIA_HTTP_BODY_LENGTH
                             ? strovia_http::Conn::Framing::kLength
                             : strovia_http::Conn::Framing::kChunked;
    conn_.body_wire =
        framing == STROVIA_HTTP_BODY_LENGTH ? std::min<size_t>(length, gather) : gather;
    conn_.body_start = conn_.off;
    conn_.body_scanned = conn_.off;
    deferred_ = true;
    return true;
  }
  bool deferred() const { return deferred_; }
  const strovia_http::Conn& raw() const { return conn_; }
  size_t request_start() const { return request_start_; }

  httplib::Request* request() const { return request_; }

  // Lets the library read up to `bytes` more of the body; 100 Continue goes
  // out first when the client waits for it.
  bool OpenBody(size_t bytes) {
    if (expects_continue_) {
      expects_continue_ = false;
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (write(kContinue, sizeof kContinue - 1) != static_cast<ssize_t>(sizeof kContinue - 1))
        return false;
    }
    allowance_ = bytes;
    allowance_spent_ = false;
    return true;
  }
  // Closes the body again; true when reading had hit the allowance.
  bool CloseBody() {
    allowance_ = 0;
    return allowance_spent_;
  }

  // The reply goes out with "Connection: close", and the connection ends
  // after it: what is left of the body is never parsed as a request.
  void EndAfterReply() {
    body_unread_ = true;
    if (request_ != nullptr) {
      request_->headers.erase("Connection");
      request_->set_header("Connection", "close");
    }
  }
  bool body_unread() const { return body_unread_; }

 private:
  static constexpr size_t kReadChunk = 16384;
  strovia_http::Conn& conn_;
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
  size_t allowance_ = 0;
  bool allowance_spent_ = false;
  bool in_header_ = false;
  httplib::Request* request_ = nullptr;
  size_t request_start_ = 0;
  bool deferred_ = false;
  bool expects_continue_ = false;
  bool body_unread_ = false;
};

// Takes the "Range" lines out of the header of the request at c.in[c.off],
// keeping the first value in the connection: the library would answer a
// Range it cannot parse (another unit, a reversed range) with 416 before
// any handler saw it, where a server must ignore it; the handler gets it
// back as received.
void TakeRange(strovia_http::Conn& c) {
  size_t end = strovia_http::HeaderEnd(c.in, c.off);
  if (end == 0) return;
  size_t line = c.in.find("\r\n", c.off);
  while (line != std::string::npos && line + 2 < end) {
    const size_t start = line + 2;
    const size_t next = c.in.find("\r\n", start);
    if (next == std::string::npos || next == start || next >= end) return;
    constexpr size_t kName = 6;  // "Range:"
    if (next - start >= kName && strncasecmp(c.in.data() + start, "Range:", kName) == 0) {
      if (!c.has_range) {
        size_t from = start + kName, to = next;
        while (from < to && (c.in[from] == ' ' || c.in[from] == '\t')) ++from;
        while (to > from && (c.in[to - 1] == ' ' || c.in[to - 1] == '\t')) --to;
        c.has_range = true;
        c.range = c.in.substr(from, to - from);
      }
      c.in.erase(start, next + 2 - start);
      end -= next + 2 - start;
      continue;  // the same `line` ends before the next header line now
    }
    line = next;
  }
}

// The connection whose request this thread is serving.
thread_local Connection* t_connection = nullptr;

}  // namespace

struct StroviaHttpServer : httplib::Server {
  size_t header_max_bytes = 65536;
  strovia_http::AcceptLoopOptions loop_options;
  StroviaHttpHandler handler{};
  int family = AF_INET;
  int listen_sock = -1;

  std::mutex mu;
  std::unique_ptr<strovia_http::AcceptLoop> loop;  // guarded by mu once listening
  bool stopped = false;                            // guarded by mu

  ~StroviaHttpServer() override {
    svr_sock_ = INVALID_SOCKET;
    if (listen_sock >= 0) ::close(listen_sock);
  }

  // The library ends a streamed reply once its own listening socket is
  // gone, as at a stop: it is told of ours, which the library never uses
  // otherwise, and of the stop.
  void Listening(int sock) { svr_sock_ = sock; }
  void Stopping() { svr_sock_ = INVALID_SOCKET; }

  // One request whose header the accept loop has read, under the library's
  // keep-alive rules: a connection is closed after its last allowed request,
  // and after one that never reached its handler (a header too long or
  // malformed) or left its body unread, with what the client still sends
  // drained first.
  strovia_http::After ServeOne(strovia_http::Conn& c) {
    Connection conn(
        c, std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
    TakeRange(c);
    conn.BeginRequest(header_max_bytes);
    bool closed = false;
    ++c.served;
    t_connection = &conn;
    const bool ok = process_request(conn, c.served >= keep_alive_max_count_, closed,
                                    [](httplib::Request& req) { t_connection->HeaderRead(req); });
    t_connection = nullptr;
    if (conn.deferred()) {
      // Served again from its header once the body is in; the body's offsets
      // move with the buffer's start.
      const size_t start = conn.request_start();
      c.in.erase(0, start);
      c.body_start -= start;
      c.body_scanned -= start;
      c.off = 0;
      --c.served;
      return strovia_http::After::kBody;
    }
    c.body_gathered = false;
    c.continue_sent = false;
    c.has_range = false;
    c.range.clear();
    c.body_deadline = Steady::time_point::max();
    c.body_framing = strovia_http::Conn::Framing::kNone;
    if (!ok || conn.request() == nullptr || conn.body_unread()) {
      ReleaseBuffer(c);
      return strovia_http::After::kDrain;
    }
    if (closed) return strovia_http::After::kClose;
    ReleaseBuffer(c);
    return strovia_http::After::kKeep;
  }

  // What is left after the request, in a buffer of its own size: a large
  // body's buffer is given back now, not when the connection ends.
  static void ReleaseBuffer(strovia_http::Conn& c) {
    if (c.in.capacity() > 64 * 1024) {
      std::string rest = c.in.substr(c.off);
      c.in.swap(rest);
    } else {
      c.in.erase(0, c.off);
    }
    c.off = 0;
  }
};

namespace {

StroviaHttpBytes Bytes(const std::string& s) { return {s.data(), s.size()}; }
std::string String(StroviaHttpBytes b) { return std::string(b.data, b.size); }

template <typename Map>
std::vector<StroviaHttpField> Fields(const Map& in) {
  std::vector<StroviaHttpField> out;
  out.reserve(in.size());
  for (const auto& [k, v] : in) out.push_back({Bytes(k), Bytes(v)});
  return out;
}

int WriteChunk(void* self, const char* data, size_t size) {
  return static_cast<httplib::DataSink*>(self)->write(data, size) ? 1 : 0;
}

// How the header frames the body, by the rules the library reads it with;
// whatever they could read two ways is refused.
int Framing(const httplib::Request& in, uint64_t& length) {
  length = 0;
  const size_t encodings = in.get_header_value_count("Transfer-Encoding");
  const size_t lengths = in.get_header_value_count("Content-Length");
  if (encodings > 0) {
    if (encodings > 1 || lengths > 0) return STROVIA_HTTP_BODY_INVALID;
    return strcasecmp(in.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0
               ? STROVIA_HTTP_BODY_CHUNKED
               : STROVIA_HTTP_BODY_INVALID;
  }
  if (lengths == 0) return STROVIA_HTTP_BODY_NONE;
  const std::string first = in.get_header_value("Content-Length");
  for (size_t i = 1; i < lengths; ++i) {
    if (in.get_header_value("Content-Length", i) != first) return STROVIA_HTTP_BODY_INVALID;
  }
  if (first.empty() || first.size() > 18) return STROVIA_HTTP_BODY_INVALID;
  for (char c : first) {
    if (c < '0' || c > '9') return STROVIA_HTTP_BODY_INVALID;
  }
  length = std::stoull(first);
  return length == 0 ? STROVIA_HTTP_BODY_NONE : STROVIA_HTTP_BODY_LENGTH;
}

// The body of the request being served, read only on the handler's demand.
struct Body {
  Connection* conn = nullptr;
  const httplib::ContentReader* reader =
      nullptr;  // null for methods the library never reads a body of
  int framing = STROVIA_HTTP_BODY_NONE;
  uint64_t length = 0;
  bool asked = false;
  bool read_whole = false;

  bool whole() const { return framing == STROVIA_HTTP_BODY_NONE || read_whole; }

  static int Read(void* self, size_t max_wire, StroviaHttpBodySink sink) {
    auto* b = static_cast<Body*>(self);
    if (b->asked) return 0;
    b->asked = true;
    if (b->framing == STROVIA_HTTP_BODY_NONE) {
      b->read_whole = true;
      return 1;
    }
    if (b->framing == STROVIA_HTTP_BODY_INVALID || b->reader == nullptr || b->conn == nullptr)
      return 0;
    if (b->conn->DeferUnlessWhole(b->framing, b->length, max_wire)) return 3;
    // The library would split a multipart body into parts; the handlers take
    // every body as the bytes sent.
    if (httplib::Request* req = b->conn->request();
        req != nullptr && req->is_multipart_form_data()) {
      req->headers.erase("Content-Type");
    }
    if (!b->conn->OpenBody(max_wire)) return 0;
    bool ok = false;
    try {
      ok = (*b->reader)(
          [&sink](const char* data, size_t size) { return sink.take(sink.self, data, size) != 0; });
    } catch (...) {
      ok = false;
    }
    const bool spent = b->conn->CloseBody();
    b->read_whole = ok;
    if (ok) return 1;
    return spent ? 2 : 0;
  }
};

void Serve(StroviaHttpHandler handler, const httplib::Request& in, httplib::Response& out,
           const httplib::ContentReader* reader) {
  Connection* conn = t_connection;
  const std::vector<StroviaHttpField> params = Fields(in.params);
  std::vector<StroviaHttpField> headers = Fields(in.headers);
  if (conn != nullptr && conn->raw().has_range) {
    static const std::string kRange = "Range";
    headers.push_back({Bytes(kRange), Bytes(conn->raw().range)});
  }
  Body body;
  body.conn = conn;
  body.reader = reader;
  StroviaHttpRequest request{};
  request.method = Bytes(in.method);
  request.path = Bytes(in.path);
  request.target = Bytes(in.target);
  request.params = params.data();
  request.param_count = params.size();
  request.headers = headers.data();
  request.header_count = headers.size();
  request.remote_addr = Bytes(in.remote_addr);
  request.remote_port = in.remote_port;
  request.local_addr = Bytes(in.local_addr);
  request.local_port = in.local_port;
  request.body_framing = body.framing = Framing(in, request.body_length);
  body.length = request.body_length;
  request.body = {&body, &Body::Read};

  // Released once sent: at once, or when the transport drops the stream.
  std::shared_ptr<StroviaHttpReply> reply(handler.serve(handler.self, &request),
                                          [](StroviaHttpReply* r) { r->release(r); });
  if (!body.whole() && conn != nullptr) conn->EndAfterReply();
  out.status = reply->status;
  for (size_t i = 0; i < reply->header_count; ++i) {
    out.headers.emplace(String(reply->headers[i].name), String(reply->headers[i].value));
  }
  if (reply->stream == nullptr) {
    out.body = String(reply->body);
    return;
  }
  const int sock = conn != nullptr ? conn->socket() : -1;
  if (reply->stream_length >= 0) {
    // The library asks again for what a call left unwritten; the stream runs
    // once, and a short one ends the connection.
    out.set_content_provider(
        static_cast<size_t>(reply->stream_length), String(reply->content_type),
        [reply, sock, ran = false](size_t, size_t, httplib::DataSink& sink) mutable {
          if (ran) return false;
          ran = true;
          StroviaHttpChunkSink chunks{&sink, WriteChunk, sock};
          reply->stream(reply.get(), &chunks);
          return true;
        });
    return;
  }
  out.set_chunked_content_provider(String(reply->content_type),
                                   [reply, sock](size_t, httplib::DataSink& sink) {
                                     StroviaHttpChunkSink chunks{&sink, WriteChunk, sock};
                                     reply->stream(reply.get(), &chunks);
                                     sink.done();
                                     return true;
                                   });
}

// The text of a reply that the library makes itself (a malformed request
// line or header, a bad range): the API's error body.
const char* ErrorText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 411:
      return "length required";
    case 413:
      return "request body too large";
    case 414:
      return "request URI too long";
    case 415:
      return "unsupported media type";
    case 416:
      return "range not satisfiable";
    case 417:
      return "expectation failed";
    case 431:
      return "request header too large";
    default:
      return status < 500 ? "bad request" : "internal server error";
  }
}

StroviaHttpServer* Create(const StroviaHttpOptions* options, StroviaHttpHandler handler) {
  // No exception leaves the module: the caller takes null as a failure.
  try {
    auto server = std::make_unique<StroviaHttpServer>();
    httplib::Server& http = *server;
    if (options->header_max_bytes > 0) server->header_max_bytes = options->header_max_bytes;
    http.set_address_family(options->ipv6 != 0 ? AF_INET6 : AF_INET);
    http.set_read_timeout(std::chrono::microseconds(options->read_timeout_usec));
    http.set_keep_alive_timeout(static_cast<time_t>(options->keep_alive_timeout_sec));
    http.set_payload_max_length(options->payload_max_length);
    server->family = options->ipv6 != 0 ? AF_INET6 : AF_INET;
    server->handler = handler;
    strovia_http::AcceptLoopOptions& loop = server->loop_options;
    loop.idle_timeout = std::chrono::seconds(std::max<int64_t>(options->keep_alive_timeout_sec, 1));
    loop.header_timeout = std::chrono::microseconds(options->read_timeout_usec);
    if (options->body_buffer_bytes > 0) loop.body_buffer = options->body_buffer_bytes;
    loop.header_max = server->header_max_bytes;
    loop.workers = options->threads;
    // Unless told, a quarter of the workers (at least one, when there are
    // two) is left to the serving account's requests.
    const size_t workers = std::max<size_t>(options->threads, 1);
    loop.others_workers = options->others_threads > 0
                              ? std::min(options->others_threads, workers)
                              : std::max<size_t>(workers - std::max<size_t>(workers / 4, 1), 1);
    if (options->header_per_account > 0) loop.per_account = options->header_per_account;
    if (options->header_others_total > 0) loop.others_total = options->header_others_total;
    loop.serving_account = options->serving_account;
    if (handler.peer_accounts != nullptr) {
      loop.classify = [handler](std::vector<strovia_http::Conn*>& conns) {
        std::vector<StroviaHttpPeer> peers(conns.size());
        for (size_t i = 0; i < conns.size(); ++i) {
          peers[i] = {Bytes(conns[i]->remote_ip), conns[i]->remote_port, Bytes(conns[i]->local_ip),
                      conns[i]->local_port, -1};
        }
        handler.peer_accounts(handler.self, peers.data(), peers.size());
        for (size_t i = 0; i < conns.size(); ++i) conns[i]->account = peers[i].account;
      };
    }
    StroviaHttpServer* raw = server.get();
    loop.serve = [raw](strovia_http::Conn& c) { return raw->ServeOne(c); };
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
          if (!res.body.empty() || res.has_header("Content-Type"))
            return httplib::Server::HandlerResponse::Unhandled;
          res.set_content(std::string("{\"error\":\"") + ErrorText(res.status) + "\"}\n",
                          "application/json");
          if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", "DENY");
          if (!res.has_header("Content-Security-Policy")) {
            res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
          }
          return httplib::Server::HandlerResponse::Handled;
        }));
    auto serve = [handler](const httplib::Request& in, httplib::Response& out) {
      Serve(handler, in, out, nullptr);
    };
    // Methods that may carry a body get the reader form: the library then
    // leaves the body on the connection until the handler reads it.
    auto serve_with_body = [handler](const httplib::Request& in, httplib::Response& out,
                                     const httplib::ContentReader& reader) {
      Serve(handler, in, out, &reader);
    };
    // Every path of every method: the router, not the transport, decides.
    const char* every_path = "[\\s\\S]*";
    http.Get(every_path, serve);
    http.Post(every_path, serve_with_body);
    http.Put(every_path, serve_with_body);
    http.Patch(every_path, serve_with_body);
    http.Delete(every_path, serve_with_body);
    http.Options(every_path, serve);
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
  if (server->listen_sock >= 0) return -1;
  addrinfo hints{};
  hints.ai_family = server->family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr) {
    *error = EADDRNOTAVAIL;
    return -1;
  }
  int sock = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sock = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0) {
      *error = errno;
      continue;
    }
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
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
  if (sock < 0) return -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = errno;
    ::close(sock);
    return -1;
  }
  *error = 0;
  server->listen_sock = sock;
  server->Listening(sock);
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

int Listen(StroviaHttpServer* server) {
  strovia_http::AcceptLoop* loop = nullptr;
  try {
    std::lock_guard<std::mutex> lock(server->mu);
    if (server->loop || server->listen_sock < 0) return 0;
    server->loop =
        std::make_unique<strovia_http::AcceptLoop>(server->listen_sock, server->loop_options);
    server->listen_sock = -1;  // the loop's now
    if (server->stopped) server->loop->Stop();
    loop = server->loop.get();
  } catch (...) {
    return 0;
  }
  return loop->Run() ? 1 : 0;
}

int IsRunning(StroviaHttpServer* server) {
  std::lock_guard<std::mutex> lock(server->mu);
  return server->loop && server->loop->running() ? 1 : 0;
}

void Stop(StroviaHttpServer* server) {
  std::lock_guard<std::mutex> lock(server->mu);
  server->stopped = true;
  server->Stopping();
  if (server->loop) server->loop->Stop();
}

void Destroy(StroviaHttpServer* server) { delete server; }

const StroviaHttpModule kModule = {Create, Bind, Listen, IsRunning, Stop, Destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const StroviaHttpModule* strovia_http_module_v4(
    void) {
  return &kModule;
}
