// The cloud backend of the MCP tools: in cloud mode "search_sessions" and
// "get_session" read the cloud copy of the user's sessions through the cloud
// API instead of the local archive.
//
//   mcp::CloudBackend cloud{.Endpoint = endpoint, .Token = token};
//   auto sessions = TRY(cloud.searchSessions(ctx, arguments));
//
// Texts from the cloud are returned as they come; the tool service passes
// them through the secret scanner before they leave (service.h). The backend keeps nothing between
// calls, never retries and never refreshes the token: a 401 sends the user back to logging in.
//
// Safety: the token goes only to an https endpoint or to plain http on this
// machine's loopback host; any other endpoint is refused before anything is
// sent (the error unwraps to cloudcall::ErrInsecureEndpoint). Requests go only
// to the endpoint's host (ids are escaped into one path segment, redirects
// are never followed), and no error text carries the token, a header or a
// response body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/mcp/results.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/json/node.h"
#include "core/base/json/record.h"

namespace strovia::mcp {

// "cloud MCP mode requires a login: run strovia login". Returned by the mcp
// command when no endpoint or token can be found, and wrapped by every 401
// from the cloud; test for it with base::Is.
extern const base::Error ErrCloudLoginRequired;

// The most of a response body that is read: 32 MiB. A longer body is cut
// there and then fails to decode.
inline constexpr int64_t kMaxCloudResponseBytes = 32 << 20;

// Plain value; const calls may run concurrently, each on the caller's thread.
struct CloudBackend {
  // Base address of the cloud API; trailing "/" are cut before a path is
  // appended.
  std::string Endpoint{};
  // Bearer token, sent on every request (also when empty).
  std::string Token{};
  // Optional and shareable; when null each request uses a new client with a
  // 30 s overall time limit.
  std::shared_ptr<const http::Client> HTTPClient{};

  // POST /v1/search with {"limit","query"} (`query` required, `limit`
  // default 10); the chunk hits grouped by session in order of first
  // appearance, then stably sorted by best score, highest first. A session's
  // best score never falls below 0. No hits give an empty list.
  base::Result<std::vector<SessionSearchResult>> searchSessions(const base::Context& ctx,
                                                                const json::Node& arguments) const;

  // GET /v1/sessions/<id escaped as one path segment> (`id` required;
  // `max_tokens` is not read): one chunk per message in the cloud's order,
  // Chunks null when the session has no messages, and the three fixed
  // suggestions.
  base::Result<SessionResponse> getSession(const base::Context& ctx,
                                           const json::Node& arguments) const;

  // One request to Endpoint + path. `body`, when given, is sent as
  // application/json. A 200 body is decoded into `destination`.
  // Failures, with the path (never the token) in their text:
  //   request refused before sending      unchanged (http::ErrInvalidRequest)
  //   plain http off this machine         cloudcall::ErrInsecureEndpoint
  //   transport failure or time-out       "cloud request <path>: <cause>"
  //   body read failure                   unchanged (http::ErrBodyRead)
  //   200 that does not decode            "parse cloud response <path>: <cause>"
  //   401                                 "cloud auth failed (status 401): ..."
  //                                       wrapping ErrCloudLoginRequired
  //   404                                 "not found: <path>"
  //   any other status                    "cloud request <path> returned status <code>"
  template <typename T>
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const std::optional<std::string>& body, T& destination) const {
    std::string payload = TRY(Send(ctx, method, path, body));
    if (base::Status st = json::Unmarshal(payload, destination); !st) {
      return base::Fail(base::Wrapf(st.error(), "parse cloud response {}", path));
    }
    return base::Ok();
  }

 private:
  // The body of a 200 response; every other outcome as Do describes it.
  base::Result<std::string> Send(const base::Context& ctx, std::string_view method,
                                 std::string_view path,
                                 const std::optional<std::string>& body) const;
};

namespace internal {

// `segment` escaped as one URL path segment: ASCII letters, digits and
// - . _ ~ $ & + : = @ stay; every other byte becomes %XX (upper-case hex).
// A segment of only dots ("." or "..") is written as %2E each, so that URL
// normalisation cannot turn it into a step up the path.
std::string EscapePathSegment(std::string_view segment);

}  // namespace internal

}  // namespace strovia::mcp
