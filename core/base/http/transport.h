// What carries a Client's requests. The client checks a request, then hands
// it to its transport and wraps the transport's error with the method and
// the URL; everything about connections lives here.
//
//   http::Client once;                                  // libcurl, a connection per call
//   http::Client drain({.transport = http::NewSessionTransport()});
//   for (const Part& p : parts) TRY(drain.Do(ctx, PutOf(p)));   // one connection, one handshake
//
// Tests put a stand-in of their own in ClientOptions::transport (see
// transport_testing.h) to inject a reset mid-body or a slow read into any
// caller that takes an http::Client.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"

namespace strovia::http {

class Transport {
 public:
  virtual ~Transport() = default;

  // One exchange. `req` has passed ValidateRequest and `ctx` was not done
  // when the call began. Every status is a response, and a redirect is never
  // followed (a 3xx comes back as it is); the body goes to
  // req.body_sink for a 2xx reply when one is set, else into Response::body,
  // both bounded by req.max_response_bytes. Errors are transport failures as
  // their cause (ErrTimeout, ErrStalled, the context's error, a network
  // failure, a body source's or sink's error), joined with ErrBodyRead when
  // the reply's headers had arrived; the caller adds the method and URL.
  // `options` are the calling client's: its timeout and low-speed limit.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req,
                                           const ClientOptions& options) = 0;
};

// libcurl with a fresh handle per call: no connection outlives its call.
// Thread-safe; shared by every client that names no transport.
Transport& DefaultTransport();

// libcurl with one handle kept across calls: a later request to the same
// host reuses the open connection (and its TLS session) instead of dialling
// and shaking hands again. Calls run one at a time (a call waits for the one
// before it); the connections close with the last reference.
std::shared_ptr<Transport> NewSessionTransport();

}  // namespace strovia::http
