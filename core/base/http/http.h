// A small HTTP client over libcurl for the system's outgoing calls (the
// answer model, the cloud API).
//
//   http::Client client({.timeout = 60 * base::kSecond});
//   http::Request req{.method = "POST", .url = base + "/responses",
//                     .headers = {{"Content-Type", "application/json"}},
//                     .body = payload};
//   TRY(http::ValidateRequest(req));          // malformed URL, bad header...
//   http::Response resp = TRY(client.Do(ctx, req));
//   if (resp.status / 100 != 2) ...           // a status is never an error
//
// Rules that hold for every call, whatever the caller asks:
// - only "http" and "https" URLs, with a host;
// - redirects are never followed: a 3xx comes back as the response;
// - TLS peers and host names are always verified;
// - nothing is logged or printed, and error texts never carry a header, a
//   body, or the user-info and query of the URL.
// libcurl is initialised once per process on first use. Proxies come from the
// usual environment variables, loopback addresses excepted.
//
// Beneath the client lies a Transport (transport.h): libcurl by default, one
// that keeps its connection for the requests of one drain, or a test's
// stand-in that injects a reset mid-body or a slow read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"

namespace strovia::http {

// The request was refused before anything was sent (bad method, URL, scheme
// or header). Errors of ValidateRequest and of Client::Do for such a request
// unwrap to it.
extern const base::Error ErrInvalidRequest;
// The client's overall timeout ended the call: "request timeout exceeded".
extern const base::Error ErrTimeout;
// The transfer stayed below the client's low-speed limit for the low-speed
// time: "transfer stalled". A server that stops sending cannot hang a call
// that has no overall timeout.
extern const base::Error ErrStalled;
// The status line and headers arrived but reading the body failed; the
// error unwraps to this and to the cause (ErrTimeout, base::ErrCanceled,
// base::ErrDeadlineExceeded or a transport failure).
extern const base::Error ErrBodyRead;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Response;

// A request body read as it is sent (a large upload from a file range),
// never held whole in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The number of bytes the body has; announced as its Content-Length.
  virtual int64_t Length() const = 0;
  // Up to buf.size() bytes into buf. 0 before Length() bytes were given, or
  // an error, ends the call with a failure.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Back to the first byte, for a transport that must send the body again
  // (a kept connection that the server had closed). The default cannot.
  virtual base::Status Rewind() {
    return base::Fail(base::NewError("request body cannot be sent again"));
  }
};

// Where the body of a 2xx reply goes as it arrives (a download streamed to a
// file), instead of Response::body.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, with the reply's status and headers, before the first Write (also
  // when the body is empty). An error ends the call with that error.
  virtual base::Status Begin(const Response& head) {
    (void)head;
    return base::Ok();
  }
  // The next bytes of the body, in order. An error ends the call with that
  // error.
  virtual base::Status Write(std::string_view bytes) = 0;
};

struct Request {
  std::string method = "GET";  // upper-case token: GET, HEAD, POST, PUT, PATCH, DELETE...
  std::string url{};           // absolute http or https URL
  // Sent as given, in order. A body without a Content-Type is sent without
  // one (no form encoding is implied).
  std::vector<Header> headers{};
  std::string
      body{};  // sent for every method but GET and HEAD (POST, PUT and PATCH always carry a length)
  // Bodies longer than this are cut to it; the rest is not read and the
  // response says so in body_truncated. Negative means no limit. A sink's
  // bytes count too.
  int64_t max_response_bytes = -1;
  // Not owned; must outlive the call. When set, the body is read from here
  // (`body` must then be empty, and the method one that carries a body).
  BodySource* body_source = nullptr;
  // Not owned; must outlive the call. When set, the body of a 2xx reply is
  // handed here and Response::body stays empty; any other reply's body is
  // kept in Response::body as usual (an error text to show).
  BodySink* body_sink = nullptr;
};

struct Response {
  int status = 0;                 // 100..599
  std::vector<Header> headers{};  // of the final response, in arrival order
  std::string body{};
  bool body_truncated = false;  // the body went past max_response_bytes

  // The value of the first header with this name (ASCII case-insensitive);
  // empty when there is none.
  std::string_view HeaderValue(std::string_view name) const;
  // Whether this (a 206) carries the bytes from `at` on: its Content-Range
  // reads "bytes <at>-<last>/<size>". A resumed download appends only then.
  bool RangeStartsAt(int64_t at) const;
};

// Checks what Client::Do would refuse before sending: the method is an HTTP
// token; the URL parses, has the scheme http or https and a host; each
// header name is a token and no value holds CR, LF or NUL; a body source
// goes with an empty body and a method other than GET and HEAD. Errors
// unwrap to ErrInvalidRequest.
base::Status ValidateRequest(const Request& req);

// "content-type" -> "Content-Type": each word's first letter upper-case and
// the rest lower-case. A name that is not an HTTP token is returned as it is
// (and ValidateRequest refuses it).
std::string CanonicalHeaderKey(std::string_view name);

// The URL as error texts show it: scheme, host, port and path, without
// user-info, query or fragment. Unparsable text gives "<invalid URL>".
std::string DisplayURL(std::string_view url);

class Transport;

struct ClientOptions {
  // Bounds the whole call (connecting, sending, reading the reply). 0 means
  // no timeout beyond the context's.
  base::Duration timeout = 0;
  // A call whose transfer stays below `low_speed_limit` bytes per second for
  // `low_speed_time` (rounded up to whole seconds) fails with ErrStalled.
  // 0 in either means no such limit.
  int64_t low_speed_limit = 0;
  base::Duration low_speed_time = 0;
  // What carries the requests. Absent: libcurl, each call on a connection of
  // its own (DefaultTransport()). Shared by every copy of these options.
  std::shared_ptr<Transport> transport{};
};

// Holds only its options: one client may serve concurrent calls from many
// threads, each call on its own connection unless its transport says
// otherwise.
class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(options) {}

  // Sends one request and reads the whole reply. Every status is a response;
  // errors are transport failures only, worded "<METHOD> \"<display URL>\":
  // <reason>". The context bounds the call: once it is done the transfer
  // stops (within a few milliseconds) and the error unwraps to its error.
  // A context already done sends nothing. A body source's or sink's error
  // ends the call and is returned, wrapped the same way.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace strovia::http
