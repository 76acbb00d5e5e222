/*
 * Binds a loopback address and joins the C interface of the loaded HTTP transport to a C++ request
 * handler. Listen checks the address, loads the transport and registers two static callbacks that
 * receive the Listener as a raw pointer. For a request, the transport calls ServeRequest, which
 * builds a Request, runs the handler and returns a heap-allocated Reply that lives until its
 * release callback. Serve and Shutdown coordinate through flags under one mutex, while a count of
 * live replies tells Shutdown when the work is done. Request contexts descend from one root
 * context, so a single cancel reaches them.
 */
#include "cli/internal/apiserve/listener.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "cli/internal/apiserve/guard.h"
#include "cli/internal/apiserve/http_module.h"
#include "cli/internal/apiserve/http_transport.h"
#include "cli/internal/apiserve/router.h"
#include "core/base/encoding.h"
#include "core/base/http/url.h"
#include "core/base/memory.h"
#include "core/base/text.h"

namespace strovia::apiserve {

const base::Error ErrNotLoopbackAddress = base::NewSentinel("not a loopback address");

struct Listener::Active {
  explicit Active(Listener* l) : listener(l) {
    std::lock_guard<std::mutex> lock(listener->mu_);
    ++listener->active_;
  }
  // Notifies while still holding the mutex, and only on the drop to zero, the one change that
  // Shutdown's wait looks for.
  ~Active() {
    std::lock_guard<std::mutex> lock(listener->mu_);
    if (--listener->active_ == 0) listener->idle_.notify_all();
  }
  Listener* listener;
};

// The C view handed to the transport points into the owned members, so a
// Reply never moves once made.
struct Listener::Reply : StroviaHttpReply {
  // Zero-initialises the C part, so a callback or pointer that ServeRequest does not set, such as
  // stream on a plain reply, is null.
  Reply() : StroviaHttpReply{} {}
  std::vector<std::pair<std::string, std::string>> header_values;
  std::vector<StroviaHttpField> header_fields;
  std::string body_bytes;
  std::string content_type_name;
  StreamBody body_stream;
  base::Context context = base::Context::Background();
  // The handler counts as running until the transport has sent the reply
  // (for a stream: until the stream ended).
  std::shared_ptr<Active> active;
  // Set when the request read a large body: the memory it held is given
  // back once the reply is out.
  std::shared_ptr<std::atomic<bool>> large_body = std::make_shared<std::atomic<bool>>(false);
};

namespace {

struct HostPort {
  std::string host;  // brackets removed
  int port = 0;
};

// Only splits and range-checks; whether the host is loopback is left to Listen, so the two
// failures keep distinct messages.
base::Result<HostPort> SplitAddr(std::string_view addr) {
  auto bad = [&] {
    return base::Fail(base::Errorf("listen address {} is invalid", base::Quote(addr)));
  };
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

// Buffers a streamed body and sends it as one chunk per Flush.
class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(StroviaHttpChunkSink& sink, base::Context ctx) : sink_(sink), ctx_(std::move(ctx)) {}

  bool Write(std::string_view data) override {
    // Once the client is gone, writes and flushes keep failing, which lets a streaming loop stop
    // on the first false.
    if (gone_) return false;
    buffer_.append(data);
    return true;
  }
  bool Flush() override {
    if (gone_) return false;
    if (buffer_.empty()) return true;  // an empty chunk would end the body
    if (sink_.write(sink_.self, buffer_.data(), buffer_.size()) == STROVIA_HTTP_CLIENT_GONE) {
      gone_ = true;
      // Wakes a stream body that is waiting on context() rather than writing.
      ctx_.Cancel();
      return false;
    }
    buffer_.clear();
    return true;
  }
  const base::Context& context() const override { return ctx_; }

 private:
  StroviaHttpChunkSink& sink_;
  base::Context ctx_;
  std::string buffer_;
  bool gone_ = false;
};

std::string_view View(StroviaHttpBytes b) { return {b.data, b.size}; }
StroviaHttpBytes Bytes(std::string_view s) { return {s.data(), s.size()}; }

// An unknown value from the transport becomes kInvalid, which ReadFromTransport turns away before
// it touches the source.
BodyFraming FramingOf(int framing) {
  switch (framing) {
    case STROVIA_HTTP_BODY_NONE:
      return BodyFraming::kNone;
    case STROVIA_HTTP_BODY_LENGTH:
      return BodyFraming::kLength;
    case STROVIA_HTTP_BODY_CHUNKED:
      return BodyFraming::kChunked;
    default:
      return BodyFraming::kInvalid;
  }
}

struct BodySink {
  std::string* out;
  size_t limit;
  bool over = false;

  static int Take(void* self, const char* data, size_t size) {
    auto* s = static_cast<BodySink*>(self);
    // The check runs before each append, so the size never passes the limit and the subtraction
    // cannot wrap. With a limit of 10 and 8 bytes held, a piece of 3 exceeds the remaining 2: over
    // is set and nothing of that piece is kept.
    if (size > s->limit - s->out->size()) {
      s->over = true;
      return STROVIA_HTTP_SINK_STOP;
    }
    s->out->append(data, size);
    return STROVIA_HTTP_SINK_MORE;
  }
};

// The body as the transport gathered it, copied out. The transport counts
// it against the listener's body memory from before its first byte is
// parsed until the handler is done with this copy.
ReadBody ReadFromTransport(StroviaHttpBodySource source, BodyFraming framing, uint64_t length,
                           size_t limit) {
  ReadBody out;
  if (framing == BodyFraming::kInvalid) return out;
  // A declared length over the limit is refused without reading a byte. A chunked body declares
  // none, so its excess shows only during the read, through the sink or the transport's own
  // result.
  if (framing == BodyFraming::kLength && length > limit) {
    out.status = BodyStatus::kTooLarge;
    return out;
  }
  auto bytes = std::make_unique<std::string>();
  BodySink sink{bytes.get(), limit};
  const int got = source.read(source.self, limit, StroviaHttpBodySink{&sink, &BodySink::Take});
  if (got == STROVIA_HTTP_READ_NOT_IN_YET) {
    out.status = BodyStatus::kDeferred;
    return out;
  }
  if (got == STROVIA_HTTP_READ_BUSY) {
    out.status = BodyStatus::kBusy;
    return out;
  }
  // Tested ahead of the whole-body result, so a copy that the sink cut short is never handed out
  // as complete.
  if (sink.over || got == STROVIA_HTTP_READ_TOO_LONG) {
    out.status = BodyStatus::kTooLarge;
    return out;
  }
  if (got != STROVIA_HTTP_READ_WHOLE) return out;
  out.status = BodyStatus::kRead;
  out.bytes = std::shared_ptr<const std::string>(bytes.release());
  return out;
}

// A query value or key: "+" is a blank, then the escapes.
std::string QueryText(std::string_view raw) {
  std::string text(raw);
  // Must come before decoding, or an escaped plus would turn into a blank too: "a+b%2Bc" becomes
  // "a b+c".
  std::replace(text.begin(), text.end(), '+', ' ');
  return base::PercentDecode(text);
}

}  // namespace

void SetRequestTarget(Request& r, std::string_view target) {
  // Splits on the raw text and decodes afterwards, so an escaped "?", "&" or "=" stays data.
  // "/a%20b?x=1&&y#z" gives raw_path "/a%20b", path "/a b", x as "1" and y as empty; the empty
  // pair is skipped and the fragment dropped.
  const size_t question = target.find('?');
  r.raw_path = target.substr(0, question);
  r.path = base::PercentDecode(r.raw_path);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    const size_t hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
    for (std::string_view pair : base::Split(query, "&")) {
      if (pair.empty()) continue;
      // Only the first "=" separates, so "a=b=c" has the key "a" and the value "b=c".
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        r.query.emplace(QueryText(pair), "");
      } else {
        r.query.emplace(QueryText(pair.substr(0, eq)), QueryText(pair.substr(eq + 1)));
      }
    }
  }
}

namespace {

Request FromTransport(const StroviaHttpRequest& in, const base::Context& ctx) {
  Request r;
  r.method = View(in.method);
  SetRequestTarget(r, View(in.target));
  for (size_t i = 0; i < in.header_count; ++i) {
    r.headers.Add(View(in.headers[i].name), std::string(View(in.headers[i].value)));
  }
  r.remote_addr = View(in.remote_addr);
  r.remote_port = std::max(in.remote_port, 0);
  r.local_addr = View(in.local_addr);
  r.local_port = std::max(in.local_port, 0);
  r.peer_owner_known = true;
  // A negative account means no owner was found: peer_owner then keeps its default, though
  // peer_owner_known is set either way.
  if (in.peer_account >= 0) r.peer_owner = static_cast<uid_t>(in.peer_account);
  r.body_framing = FramingOf(in.body_framing);
  r.body_length = in.body_length;
  r.context = ctx;
  return r;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr, HttpHandler handler,
                                                         const ListenOptions& options) {
  HostPort hp = TRY(SplitAddr(addr));
  // SplitAddr has removed the brackets and the port, so a colon left in the host marks an IPv6
  // literal.
  const bool is_v6 = hp.host.find(':') != std::string::npos;
  if (!base::EqualFold(hp.host, "localhost") && !isLoopbackIP(hp.host)) {
    return base::Fail(base::WrapMessage(
        fmt::format("listen address {} is not a loopback address", base::Quote(addr)),
        ErrNotLoopbackAddress));
  }

  const StroviaHttpModule* transport = TRY(internal::LoadHttpTransport());

  // The constructor is private, so make_unique cannot reach it. From here on, an early return
  // destroys the listener and with it any server already created.
  std::unique_ptr<Listener> l(new Listener());
  l->handler_ = std::move(handler);
  l->peer_owners_ = options.peer_owners ? options.peer_owners : kernelPeerOwners;
  l->transport_ = transport;
  StroviaHttpOptions options_c{};
  options_c.ipv6 = is_v6 ? 1 : 0;
  // The division drops fractions of a microsecond; the floor of 1 keeps a tiny or zero duration
  // from reaching the transport as 0.
  options_c.read_timeout_usec = std::max<int64_t>(1, options.read_timeout / base::kMicrosecond);
  options_c.write_timeout_usec = std::max<int64_t>(1, options.write_timeout / base::kMicrosecond);
  options_c.idle_timeout_usec =
      std::max<int64_t>(1, options.keep_alive_timeout / base::kMicrosecond);
  options_c.keep_alive_requests = std::max<size_t>(options.keep_alive_requests, 1);
  options_c.body_buffer_bytes = std::max(options.body_memory, kMaxBodyLimit);
  base::KeepLargeAllocationsApart(kGiveBackAfterBytes);
  const size_t threads = std::max<size_t>(options.threads, 1);
  options_c.threads = threads + options.stream_threads;
  // Reserves a quarter of the workers, at least one, for the serving account, and leaves the
  // others at least one. 32 threads give the others 24, 2 give them 1, and a single thread is
  // shared. Stream threads are not counted.
  options_c.others_threads = std::max<size_t>(threads - std::max<size_t>(threads / 4, 1), 1);
  options_c.header_max_bytes = options.header_max_bytes;
  options_c.header_per_account = options.header_per_account;
  options_c.header_others_total = options.header_others_total;
  options_c.serving_account = static_cast<int64_t>(::geteuid());
  // The transport keeps this raw pointer for its callbacks, so the Listener must stay at this
  // address until the destructor has destroyed the server.
  l->server_ = transport->create(
      &options_c, StroviaHttpHandler{l.get(), &Listener::ServeRequest, &Listener::PeerAccounts});
  if (l->server_ == nullptr) {
    return base::Fail(base::Errorf("listen tcp {}: cannot start the HTTP server", addr));
  }

  int code = 0;
  const int port = transport->bind(l->server_, hp.host.c_str(), hp.port, &code);
  if (port == STROVIA_HTTP_BIND_FAILED) {
    if (code == 0) return base::Fail(base::Errorf("listen tcp {}: bind: cannot bind", addr));
    return base::Fail(base::Wrapf(base::SyscallError("bind", code), "listen tcp {}", addr));
  }
  l->port_ = port;
  // Uses the port that bind returned, so a request for port 0 is reported with the port really
  // chosen.
  l->addr_ = (is_v6 ? "[" + hp.host + "]" : hp.host) + ":" + std::to_string(port);
  return l;
}

Listener::~Listener() {
  if (server_ != nullptr) transport_->destroy(server_);
}

StroviaHttpReply* Listener::ServeRequest(void* self_ptr, const StroviaHttpRequest* in) {
  auto* self = static_cast<Listener*>(self_ptr);
  auto reply = std::make_unique<Reply>();
  // Counted before the handler starts and held by the reply, so Shutdown also waits for the
  // sending, not just for the handler's return.
  reply->active = std::make_shared<Active>(self);
  // A child of root_, so Shutdown's cancel reaches this request, while cancelling this one leaves
  // the others alone.
  Request r = FromTransport(*in, self->root_.WithCancel());
  r.read_body = [source = in->body, framing = r.body_framing, length = r.body_length, self,
                 large = reply->large_body, asked = false](size_t limit) mutable {
    // The source is read at most once per serving; a second call gets a default ReadBody. A
    // deferred request is served again with a new closure, so it may ask anew.
    if (asked) return ReadBody{};
    asked = true;
    // Estimates the most this read can hold: a length of 5,000,000 under a limit of 1,000,000
    // counts as 1,000,000, and a chunked body counts as the whole limit.
    const uint64_t expected = framing == BodyFraming::kLength    ? std::min<uint64_t>(length, limit)
                              : framing == BodyFraming::kChunked ? limit
                                                                 : 0;
    if (expected >= kGiveBackAfterBytes) large->store(true);
    return ReadFromTransport(source, framing, length, limit);
  };
  ResponseWriter w;
  // Nothing may unwind into the transport, which has a C++ runtime of its own.
  try {
    self->handler_(r, w);
  } catch (...) {
    // A fresh writer discards headers, body or stream set before the throw, so none of them goes
    // out with the 500.
    w = ResponseWriter();
    w.WriteHeader(500);
  }

  reply->status = w.status();
  for (const auto& [k, v] : w.headers().fields()) {
    // A stream's content type travels in its own field of the C reply, so it is kept out of the
    // header list.
    if (w.stream() && base::EqualFold(k, "Content-Type")) {
      reply->content_type_name = v;
      continue;
    }
    reply->header_values.emplace_back(k, v);
  }
  // A separate pass, because the fields point into these strings: growing header_values while
  // filling both could move short strings and leave the pointers dangling.
  for (const auto& [k, v] : reply->header_values)
    reply->header_fields.push_back({Bytes(k), Bytes(v)});
  reply->headers = reply->header_fields.data();
  reply->header_count = reply->header_fields.size();
  if (w.stream()) {
    if (reply->content_type_name.empty()) reply->content_type_name = "application/octet-stream";
    reply->content_type = Bytes(reply->content_type_name);
    reply->stream_length = w.stream_length();
    reply->body_stream = w.stream();
    reply->context = r.context;
    reply->client_gone = [](StroviaHttpReply* c) { static_cast<Reply*>(c)->context.Cancel(); };
    // Runs when the transport calls it, after ServeRequest has returned, so it uses only what the
    // Reply owns. The last Flush sends whatever the body wrote without flushing.
    reply->stream = [](StroviaHttpReply* c, StroviaHttpChunkSink* sink) {
      Reply* self = static_cast<Reply*>(c);
      SinkWriter writer(*sink, self->context);
      try {
        self->body_stream(writer);
      } catch (...) {
        self->context.Cancel();
      }
      (void)writer.Flush();
    };
  } else {
    reply->body_bytes = w.body();
    reply->body = Bytes(reply->body_bytes);
  }
  reply->release = [](StroviaHttpReply* c) {
    auto* done = static_cast<Reply*>(c);
    // Read before the delete frees the flag; the memory is given back after it, once the reply's
    // own buffers are freed as well.
    const bool large = done->large_body->load();
    delete done;
    if (large) base::GiveBackFreedMemory();
  };
  // Ownership passes to the transport, which ends it by calling release.
  return reply.release();
}

void Listener::PeerAccounts(void* self_ptr, StroviaHttpPeer* peers, size_t count) {
  auto* self = static_cast<Listener*>(self_ptr);
  std::vector<ConnectionEnds> conns(count);
  for (size_t i = 0; i < count; ++i) {
    conns[i] = ConnectionEnds{std::string(View(peers[i].remote_addr)), peers[i].remote_port,
                              std::string(View(peers[i].local_addr)), peers[i].local_port};
  }
  std::vector<std::optional<uid_t>> owners;
  try {
    owners = self->peer_owners_(conns);
  } catch (...) {
    // A failed lookup leaves every peer of the batch unknown. Owners match peers by index, so a
    // result that is too short does the same for the rest.
    owners.clear();
  }
  for (size_t i = 0; i < count; ++i) {
    peers[i].account = i < owners.size() && owners[i] ? static_cast<int64_t>(*owners[i])
                                                      : STROVIA_HTTP_ACCOUNT_UNKNOWN;
  }
}

bool Listener::ServeConnection(int socket) {
  return transport_->adopt(server_, socket) == STROVIA_HTTP_DONE;
}

base::Status Listener::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same lock as the stopping_ check: either Serve sees the stop and never enters
    // the loop, or Shutdown sees that Serve has entered and stops the transport.
    serve_entered_ = true;
    if (stopping_) {
      serve_returned_ = true;
      return base::Ok();
    }
  }
  // Blocks for the whole serving time, so mu_ must not be held: each request's Active and Shutdown
  // both need it.
  const bool ok = transport_->listen(server_) == STROVIA_HTTP_DONE;
  std::lock_guard<std::mutex> lock(mu_);
  serve_returned_ = true;
  // A requested stop counts as success whatever listen returned.
  if (stopping_) return base::Ok();
  return ok ? base::Fail(base::NewError("http: Server closed"))
            : base::Fail(base::Errorf("serve {}: accept failed", addr_));
}

base::Status Listener::Shutdown(base::Duration grace) {
  // One deadline covers both waits below, so together they stay within about one grace period.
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
      // With Serve not yet entered, stopping_ alone will turn it back; with Serve returned, there
      // is no loop left to stop.
      if (!serve_entered_ || serve_returned_) break;
    }
    if (transport_->is_running(server_) == STROVIA_HTTP_RUNNING) {
      transport_->stop(server_);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The count is checked before waiting and again at the deadline, so an idle listener gives Ok
  // even with a grace of zero.
  if (!idle_.wait_until(lock, deadline, [&] { return active_ == 0; })) {
    return base::Fail(base::ErrDeadlineExceeded);
  }
  return base::Ok();
}

}  // namespace strovia::apiserve
