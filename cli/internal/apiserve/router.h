// The route table's mechanics: method and path patterns with one-segment
// wildcards, the per-route request-body limit, 405 with "Allow" for a known
// path under another method, and the plain-text 404 for everything else.
//
//   Route{"GET", "/api/sessions/{id}", handleSessionDetail}
//   Route{"POST", "/api/settings/device", handleRenameDevice, kBodyLimit8KiB}
//
// A route's handler reads path values with r.PathValue("id") (percent-decoded)
// and, when the route has a body limit, the body with decodeJSONBody.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/apiserve/http.h"

namespace strovia::api {
struct Server;
}  // namespace strovia::api

namespace strovia::apiserve {

// A route's handler: the server record (the handler's own copy), the request
// and the reply.
using RouteHandler = std::function<void(const api::Server&, Request&, ResponseWriter&)>;

// Request-body limits of the route table, in bytes. kNoBody: the handler
// never sees a body.
inline constexpr size_t kNoBody = 0;
inline constexpr size_t kBodyLimit8KiB = 8'192;
inline constexpr size_t kBodyLimit64KiB = 65'536;
inline constexpr size_t kBodyLimit256KiB = 262'144;
inline constexpr size_t kBodyLimit32MiB = 33'554'432;
// The most any route reads; the memory that bodies share holds at least this.
inline constexpr size_t kMaxBodyLimit = kBodyLimit32MiB;

struct Route {
  // "GET" (which also answers HEAD) or "POST".
  std::string method;
  // Absolute path of literal segments and "{name}" segments; a "{name}"
  // segment matches exactly one non-empty segment. Where two patterns match
  // one path, the one with a literal segment earlier wins.
  std::string pattern;
  RouteHandler handler;
  size_t body_limit = kNoBody;
};

// The error texts of a body that cannot be taken: over the route's limit
// (413), refused while other bodies hold the memory for them (503), sent
// with a content coding other than identity (415: bodies are never decoded,
// so the limit counts what the handler gets), or not readable at all (400: a
// framing that is refused, or a connection that failed or timed out while
// sending it).
inline constexpr std::string_view kBodyTooLargeText = "request body too large";
inline constexpr std::string_view kBodiesBusyText = "too many request bodies at once";
inline constexpr std::string_view kBodyUnreadableText = "request body could not be read";
inline constexpr std::string_view kBodyEncodedText = "content encoding is not supported";

// Gives the request its body, at most `limit` bytes (read from the connection
// through r.read_body when the transport left it there; else r.body as
// given); false after answering with the error body when it cannot.
bool readRouteBody(Request& r, size_t limit, ResponseWriter& w);

// Immutable after construction; safe to share between request threads.
class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // Selects the route by method and path and calls it, with the body read
  // (readRouteBody; emptied, and never read, for a route without one) and
  // the path values filled in. No match:
  // the plain-text 404. A path that matches only under other methods: 405,
  // "Allow" naming them sorted ("GET, HEAD, POST"), body "Method Not Allowed".
  void Serve(const api::Server& server, Request& r, ResponseWriter& w) const;

 private:
  struct Compiled {
    Route route;
    std::vector<std::string> segments;
  };
  std::vector<Compiled> routes_;
};

}  // namespace strovia::apiserve
