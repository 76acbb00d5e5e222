// The request and response that the local API's handlers see. They are our
// own, independent of the HTTP transport (listener.h adapts the transport to
// them), so every layer and route can be called directly in tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"

namespace strovia::apiserve {

// Header fields in the order received or set; names compare without regard
// to ASCII letter case.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// How a request's header frames its body.
enum class BodyFraming {
  kNone,     // neither Content-Length nor Transfer-Encoding: the body is empty
  kLength,   // Content-Length
  kChunked,  // Transfer-Encoding: chunked
  kInvalid,  // a framing that cannot be read safely
};

// What became of reading a request body.
enum class BodyStatus {
  kRead,      // the whole body, within the limit
  kTooLarge,  // more than the limit (told by Content-Length, or met while reading)
  kInvalid,   // framing refused, or the connection failed or timed out meanwhile
  kBusy,      // the server's memory for bodies stayed taken by other requests
  kEncoded,   // sent with a content coding: bodies are taken only as sent
  kDeferred,  // not in yet: the handler returns at once, writing nothing, and
              // the request is served again once the transport has it
};

struct ReadBody {
  BodyStatus status = BodyStatus::kInvalid;
  // The body when read; it holds a share of the server's memory for bodies
  // until the last copy of the pointer is gone.
  std::shared_ptr<const std::string> bytes;
};

struct Request {
  std::string method;
  // The path percent-decoded, as the top-level router and the application
  // handler use it.
  std::string path;
  // The path as received (still percent-encoded), without the query; the
  // route table matches its segments one by one, so "%2F" stays inside a
  // segment. Empty means "use path".
  std::string raw_path;
  // Query values, percent-decoded ("+" is a blank), in the order received.
  std::multimap<std::string, std::string> query;
  Headers headers;
  // The peer's IP address without port (brackets allowed).
  std::string remote_addr;
  // The peer's port, and the address and port of our end of the connection
  // (0 and "" when the transport does not tell, as for requests built in
  // tests): with remote_addr they name the connection in the kernel's socket
  // tables.
  int remote_port = 0;
  std::string local_addr;
  int local_port = 0;
  // Who owns the client's socket, when the transport learned it for the
  // connection (peer_owner_known); else it is asked per request.
  bool peer_owner_known = false;
  std::optional<uid_t> peer_owner;
  // The request body: empty for routes that never read one, else the whole
  // body (never more than the route's limit). The bytes stay valid until the
  // handler returns.
  std::string_view body;
  // The body as the header announces it (body_length for kLength).
  BodyFraming body_framing = BodyFraming::kNone;
  uint64_t body_length = 0;
  // Reads the body that still waits on the connection, at most `limit`
  // bytes of it; at most once. Set by the listener; absent for requests
  // built in tests, whose body is given in `body`. Nothing reads a body
  // before the request has been authenticated and its route found.
  std::function<ReadBody(size_t limit)> read_body;
  // Keeps what read_body read for the life of the request.
  std::shared_ptr<const std::string> body_bytes;
  // Ends when the server shuts down, or for a streamed reply when the client
  // is found gone.
  base::Context context = base::Context::Background();
  // Values of the route pattern's {name} segments, percent-decoded.
  std::map<std::string, std::string, std::less<>> path_values;

  // The first query value of the key ("" when absent).
  std::string QueryValue(std::string_view key) const;
  std::string PathValue(std::string_view name) const;
};

// Writes a streamed reply body (the event stream). Not thread-safe; used
// only on the request's own thread.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Buffers bytes; false once the client is known to be gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends what is buffered; false once the client is known to be gone (the
  // stream's context is then cancelled too).
  virtual bool Flush() = 0;
  // Ends when the server shuts down or a write found the client gone.
  virtual const base::Context& context() const = 0;
};
using StreamBody = std::function<void(StreamWriter&)>;

// The reply a handler builds. The transport sends it after the handler
// returns; a streamed body runs then, on the same thread.
class ResponseWriter {
 public:
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // The status of the reply; the first call wins (later calls are ignored,
  // as once a status has gone out). Without a call the status is 200.
  void WriteHeader(int status);
  // Appends to the body, sending status 200 first when none was set.
  void Write(std::string_view data);
  // Replies with a body produced piece by piece by `body` once the handler
  // has returned (status and headers as set by then; 200 unless set).
  void Stream(StreamBody body);
  // The same for a body of a length known in advance (a file): it goes out
  // with that Content-Length, and `body` must write exactly that many bytes
  // (fewer end the connection). A reply to HEAD never runs `body`.
  void StreamSized(uint64_t length, StreamBody body);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool status_written() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  const StreamBody& stream() const { return stream_; }
  // The streamed body's length; negative when it is sent in chunks.
  int64_t stream_length() const { return stream_length_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
  StreamBody stream_;
  int64_t stream_length_ = -1;
};

// One request handler: the whole API, one layer of it, or one route.
using HttpHandler = std::function<void(Request&, ResponseWriter&)>;

}  // namespace strovia::apiserve
