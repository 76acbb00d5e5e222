// The HTTP listener of the local API: a loopback address only, the request
// handler served on a bounded pool of workers, and a graceful shutdown. The
// transport (Boost.Beast over Boost.Asio, loaded when the first listener
// starts: see http_module.h) parses each connection with one parser from
// its first byte to its close, on one thread for all of them; a connection
// waiting on its client holds no worker. Who owns the client's socket is
// learned once per connection; connections waiting for a request are capped
// per account (see ListenOptions), and other accounts' requests hold at most
// their share of the workers, so another account cannot starve the user's.
// A request's body stays on the connection until its handler reads it
// (Request::read_body), within the memory that bodies may hold at once; a
// body that is not in yet is read by the transport, and the request served
// again once it is (ReadBody kDeferred); a body left unread ends the
// connection after the reply. A streamed reply's context ends as soon as the
// client closes the connection. A transport that cannot be loaded fails
// Listen with "load local API server: <reason>".
//
//   auto listener = TRY(Listener::Listen("127.0.0.1:7357", server.Handler()));
//   std::thread watcher([&] { ctx.Wait(); (void)listener->Shutdown(2 * base::kSecond); });
//   base::Status served = listener->Serve();   // returns after Shutdown
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/apiserve/body_memory.h"
#include "cli/internal/apiserve/http.h"
#include "cli/internal/apiserve/peer_owner.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"

struct StroviaHttpModule;
struct StroviaHttpPeer;
struct StroviaHttpReply;
struct StroviaHttpRequest;
struct StroviaHttpServer;

namespace strovia::apiserve {

// The listen address names a host that is not on the loopback interface.
extern const base::Error ErrNotLoopbackAddress;

struct ListenOptions {
  // Longest wait for a request's whole line and header from its first byte,
  // and then for its whole body from when its route asks for it; past either
  // the connection is closed. Neither wait holds a thread.
  base::Duration read_timeout = 5 * base::kSecond;
  // A reply's every piece must be taken by the client within this long, else
  // the connection is closed.
  base::Duration write_timeout = 5 * base::kSecond;
  // A connection waiting for its next request is closed after this long.
  base::Duration keep_alive_timeout = 2 * base::kSecond;
  // Requests served on one connection; the last is answered with
  // "Connection: close" and the connection ends after it.
  size_t keep_alive_requests = 100;
  // Requests served at once (a connection holds a worker only while one of
  // its requests, header complete, is served). Requests of other accounts
  // than the one running the listener hold at most three quarters of them
  // (at least one) at once, so that the rest stay free for that account's;
  // one over that share waits, holding no thread, for up to read_timeout.
  size_t threads = 32;
  // Threads beyond `threads` for the replies that last (event streams, which
  // their handler caps at this many): the owner's share of `threads` is
  // counted without them, so open streams never take the workers its other
  // requests need. Other accounts' requests still hold at most three
  // quarters of `threads`.
  size_t stream_threads = 0;
  // Connections waiting for a request (or for a worker of their share) that
  // one account may hold, and that accounts other than the one running the
  // listener hold together; past either the oldest such connection of the
  // account is closed.
  size_t header_per_account = 64;
  size_t header_others_total = 256;
  // Who owns the client's socket of each connection (nullopt: unknown);
  // absent: the kernel's socket diagnostics (kernelPeerOwners). Called on
  // the threads that accept connections (several at once), once per
  // connection as it is accepted.
  std::function<std::vector<std::optional<uid_t>>(const std::vector<ConnectionEnds>&)> peer_owners;
  // Most bytes of request bodies held at once, over all requests, from
  // before a body's first byte is read until its handler is done with it;
  // a body takes its share (its Content-Length, or its route's whole limit
  // when chunked) before it is read, and waits for it holding no worker, up
  // to read_timeout. Must hold the largest route limit.
  size_t body_memory = 40 * 1024 * 1024;
  // Most bytes of one request's line and header together.
  size_t header_max_bytes = 64 * 1024;
};

class Listener {
 public:
  // Binds "host:port" ("[::1]:port" for IPv6; port 0 picks a free port). The
  // host must be "localhost" or a loopback IP literal, else
  // ErrNotLoopbackAddress ("listen address %q is not a loopback address").
  // A bind failure reads "listen tcp <addr>: bind: <reason>".
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr, HttpHandler handler,
                                                        const ListenOptions& options = {});
  // REQUIRES: Serve is not running (never started, or returned).
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "127.0.0.1:43125" or "[::1]:43125".
  std::string Addr() const { return addr_; }
  int Port() const { return port_; }

  // Serves a connected stream socket (a socket pair's end, in tests) as if
  // it had been accepted; the listener owns it from now on. False when the
  // transport cannot take it.
  bool ServeConnection(int socket);

  // Serves requests on this thread until Shutdown; returns only after every
  // connection has ended. Ok when ended by Shutdown, else the failure.
  base::Status Serve();

  // From any thread, any number of times: stops accepting connections,
  // cancels the context of every request (open streams end), and waits up to
  // `grace` for running handlers to return. ErrDeadlineExceeded when some
  // still run then; Serve keeps waiting for them.
  base::Status Shutdown(base::Duration grace);

 private:
  Listener() = default;
  struct Active;  // counts a running handler for its lifetime
  struct Reply;   // a reply while the transport sends it
  static StroviaHttpReply* ServeRequest(void* self, const StroviaHttpRequest* request);
  static void PeerAccounts(void* self, StroviaHttpPeer* peers, size_t count);

  HttpHandler handler_;
  std::function<std::vector<std::optional<uid_t>>(const std::vector<ConnectionEnds>&)> peer_owners_;
  const StroviaHttpModule* transport_ = nullptr;
  StroviaHttpServer* server_ = nullptr;
  std::string addr_;
  int port_ = 0;
  base::Context root_ = base::Context::Background().WithCancel();

  std::mutex mu_;
  std::condition_variable idle_;
  size_t active_ = 0;            // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  bool serve_entered_ = false;   // guarded by mu_
  bool serve_returned_ = false;  // guarded by mu_
};

// Fills the request's raw_path, path (percent-decoded) and query ("+" a
// blank, then percent-decoded; a key without "=" has the empty value) from
// a request target as received.
void SetRequestTarget(Request& r, std::string_view target);

}  // namespace strovia::apiserve
