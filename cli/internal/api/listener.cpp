/*
 * Serves HTTP on a loopback address only. Listen checks the address, sets up the transport and
 * binds the socket, so the real port is known before Serve runs. Serve then blocks in the accept
 * loop, while Shutdown, called from another thread, cancels the root context, stops that loop and
 * waits for running requests. Both settle their race through flags guarded by mu_, which also
 * guards the request count. A request is copied into the program's own Request, handed to the
 * handler, and the answer is copied back as a whole body or as a stream.
 */
#include "cli/internal/api/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <httplib.h>

#include "cli/internal/api/guard.h"
#include "cli/internal/api/router.h"
#include "core/base/http/url.h"
#include "core/base/text.h"

namespace strovia::api {

const base::Error ErrNotLoopbackAddress = base::NewSentinel("not a loopback address");

// Counts one request as running for as long as the object lives. The notification is sent with the
// mutex held, so a waiting Shutdown cannot return, and its caller cannot destroy idle_, before
// notify_all has finished.
struct Listener::Active {
  explicit Active(Listener* l) : listener(l) {
    std::lock_guard<std::mutex> lock(listener->mu_);
    ++listener->active_;
  }
  ~Active() {
    std::lock_guard<std::mutex> lock(listener->mu_);
    if (--listener->active_ == 0) listener->idle_.notify_all();
  }
  Listener* listener;
};

namespace {

struct HostPort {
  std::string host;  // brackets removed
  int port = 0;
};

base::Result<HostPort> SplitAddr(std::string_view addr) {
  auto bad = [&] { return base::Fail(base::Errorf("listen address {} is invalid", base::Quote(addr))); };
  auto split = http::SplitHostPort(addr);
  if (!split) return bad();
  HostPort out;
  out.host = std::string(split->host);
  std::string_view port = split->port;
  auto n = base::ParseUint(port);
  if (port.empty() || port.front() == '+' || !n || *n > 65535) return bad();
  out.port = static_cast<int>(*n);
  return out;
}

// Worker threads are made with SIGPIPE blocked, so a write to a vanished
// client fails with EPIPE instead of ending the process.
httplib::TaskQueue* NewPipeSafePool(size_t threads) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A new thread inherits the signal mask of the thread that creates it, so the block must be in
  // place before the pool is built. The old mask is put back so that the calling thread keeps its
  // own handling.
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  auto* pool = new httplib::ThreadPool(threads);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pool;
}

// Buffers a streamed body and sends it as one chunk per Flush.
class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, base::Context ctx) : sink_(sink), ctx_(std::move(ctx)) {}

  bool Write(std::string_view data) override {
    if (gone_) return false;
    buffer_.append(data);
    return true;
  }
  bool Flush() override {
    if (gone_) return false;
    if (buffer_.empty()) return true;  // an empty chunk would end the body
    if (!sink_.write(buffer_.data(), buffer_.size())) {
      // Once a write has failed, later Write and Flush calls return false without touching the
      // sink, and the cancelled context tells work that watches it to stop.
      gone_ = true;
      ctx_.Cancel();
      return false;
    }
    buffer_.clear();
    return true;
  }
  const base::Context& context() const override { return ctx_; }

 private:
  // Borrowed: the writer is a local of the content provider's call and must not outlive it.
  httplib::DataSink& sink_;
  base::Context ctx_;
  std::string buffer_;
  bool gone_ = false;
};

Request FromTransport(const httplib::Request& in, const base::Context& ctx) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  // Keeps the target as sent, without the query: "/a%2Fb?x=1" gives "/a%2Fb". With no '?' find
  // returns npos and substr keeps the whole target.
  r.raw_path = in.target.substr(0, in.target.find('?'));
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  for (const auto& [k, v] : in.headers) r.headers.Add(k, v);
  r.remote_addr = in.remote_addr;
  // The transport uses a negative port for "not known"; it becomes 0 here.
  r.remote_port = std::max(in.remote_port, 0);
  r.local_addr = in.local_addr;
  r.local_port = std::max(in.local_port, 0);
  r.body = in.body;
  r.context = ctx;
  return r;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr,
                                                         HttpHandler handler,
                                                         const ListenOptions& options) {
  HostPort hp = TRY(SplitAddr(addr));
  // The brackets are already gone, so a colon in the host can only mean an IPv6 literal.
  // "localhost" has none and is therefore bound as IPv4.
  const bool is_v6 = hp.host.find(':') != std::string::npos;
  if (!base::EqualFold(hp.host, "localhost") && !isLoopbackIP(hp.host)) {
    return base::Fail(base::WrapMessage(
        fmt::format("listen address {} is not a loopback address", base::Quote(addr)),
        ErrNotLoopbackAddress));
  }

  std::unique_ptr<Listener> l(new Listener());
  l->http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *l->http_;
  http.set_address_family(is_v6 ? AF_INET6 : AF_INET);
  const auto read = std::chrono::nanoseconds(options.read_timeout);
  http.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(read));
  // The transport takes whole seconds and the division truncates: 2.5 s becomes 2, and 500 ms
  // would become 0, which the lower bound raises to 1.
  http.set_keep_alive_timeout(std::max<time_t>(1, options.keep_alive_timeout / base::kSecond));
  http.set_payload_max_length(kMaxBodyLimit);
  // The transport's default adds SO_REUSEPORT, which would let a second
  // server share the port instead of failing with "address already in use".
  http.set_socket_options([](int sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Copied because the queue factory runs when Serve starts listening, by which time the caller's
  // options may no longer exist.
  const size_t threads = options.threads;
  http.new_task_queue = [threads] { return NewPipeSafePool(threads); };

  // The raw pointer stays valid when the unique_ptr is returned, because the Listener itself never
  // moves.
  Listener* self = l.get();
  auto serve = [self, handler](const httplib::Request& in, httplib::Response& out) {
    auto active = std::make_shared<Active>(self);
    // Derived from root_, so that the Cancel in Shutdown reaches the requests still running.
    Request r = FromTransport(in, self->root_.WithCancel());
    ResponseWriter w;
    handler(r, w);

    out.status = w.status();
    std::string content_type;
    for (const auto& [k, v] : w.headers().fields()) {
      // For a stream the type is passed to set_chunked_content_provider, which adds the header
      // itself; copying it here too would send it twice.
      if (w.stream() && base::EqualFold(k, "Content-Type")) {
        content_type = v;
        continue;
      }
      out.headers.emplace(k, v);
    }
    if (!w.stream()) {
      out.body = w.body();
      return;
    }
    if (content_type.empty()) content_type = "application/octet-stream";
    // The handler counts as running until its stream ends; the provider (and
    // with it `active`) lives as long as the transport's reply.
    out.set_chunked_content_provider(
        content_type,
        [active, body = w.stream(), ctx = r.context](size_t, httplib::DataSink& sink) {
          SinkWriter writer(sink, ctx);
          // The whole stream is produced within this one provider call. The last Flush sends what
          // the handler left in the buffer, and it must come before done(), which ends the chunked
          // body.
          body(writer);
          (void)writer.Flush();
          sink.done();
          return true;
        });
  };
  // Matches every path, including one with a newline, which "." would not match; choosing a route
  // is left to the handler. The transport also answers HEAD through the Get entry.
  for (const char* pattern : {"[\\s\\S]*"}) {
    http.Get(pattern, serve);
    http.Post(pattern, serve);
    http.Put(pattern, serve);
    http.Patch(pattern, serve);
    http.Delete(pattern, serve);
    http.Options(pattern, serve);
  }

  // Cleared so that a nonzero value after a failed bind belongs to this attempt. If it is still 0,
  // the error is reported without a system cause.
  errno = 0;
  int port = hp.port;
  bool bound;
  if (hp.port == 0) {
    port = http.bind_to_any_port(hp.host);
    bound = port > 0;
  } else {
    bound = http.bind_to_port(hp.host, hp.port);
  }
  if (!bound) {
    const int code = errno;
    if (code == 0) return base::Fail(base::Errorf("listen tcp {}: bind: cannot bind", addr));
    return base::Fail(base::Wrapf(base::SyscallError("bind", code), "listen tcp {}", addr));
  }
  l->port_ = port;
  // Uses the port actually bound: "[::1]:0" may become "[::1]:50123".
  l->addr_ = (is_v6 ? "[" + hp.host + "]" : hp.host) + ":" + std::to_string(port);
  return l;
}

Listener::~Listener() = default;

base::Status Listener::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    serve_entered_ = true;
    // Shutdown came first, so the accept loop must not be entered: nobody would stop it any more.
    if (stopping_) {
      serve_returned_ = true;
      return base::Ok();
    }
  }
  // Blocks until the loop ends, so mu_ must not be held here; requests and Shutdown need it.
  const bool ok = http_->listen_after_bind();
  std::lock_guard<std::mutex> lock(mu_);
  serve_returned_ = true;
  if (stopping_) return base::Ok();
  return ok ? base::Fail(base::NewError("http: Server closed"))
            : base::Fail(base::Errorf("serve {}: accept failed", addr_));
}

base::Status Listener::Shutdown(base::Duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(grace);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  root_.Cancel();
  // Serve may be on its way into the transport's loop; stop() only takes
  // effect once that loop runs.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // stopping_ was set before this check. If Serve has not entered yet, it will see the flag
      // and return by itself; if it has already returned, there is no loop left to stop.
      if (!serve_entered_ || serve_returned_) break;
    }
    if (http_->is_running()) {
      http_->stop();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Shares the deadline with the loop above, so both waits together stay within the grace period.
  // The predicate is tested first, so an idle listener succeeds even with a grace of 0.
  if (!idle_.wait_until(lock, deadline, [&] { return active_ == 0; })) {
    return base::Fail(base::ErrDeadlineExceeded);
  }
  return base::Ok();
}

}  // namespace strovia::api
