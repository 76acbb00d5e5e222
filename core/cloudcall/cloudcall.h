// The one way this system calls the cloud API with its bearer token. Every
// caller (record sync, shares, setup backups, the artifact control plane and
// its restores, the MCP cloud backend, login and the stored session, the
// daemon's heartbeat) sends through Send, which
//   - joins the endpoint (trailing "/" removed) and the path,
//   - checks the endpoint before anything is sent: https, or plain http only
//     to a host that the policy's loopback rule calls this machine,
//   - sets the JSON headers and the bearer token by the policy's token rule,
//   - picks the HTTP client and bounds the call (a total time limit and a
//     low-speed abort, see Bounded), never follows a redirect,
//   - caps the reply, and
//   - maps the reply's status and every failure to the caller's own errors.
// What differs between callers is their Policy, written once per caller:
//
//   static const cloudcall::Policy kShares{.Token = cloudcall::TokenRule::kTrimmedWhenSet, ...};
//   cloudcall::Call call{.Method = "POST", .Path = "/v1/shares", .Body = cloudcall::Text(body)};
//   http::Response r = TRY(cloudcall::Send(ctx, kShares, {.Endpoint = e, .Token = t, .HTTP =
//   client}, call));
//
// Safety: nothing leaves before the endpoint passed its rule; the token never
// appears in an error, and no error carries a header or the reply's body
// unless the caller's own status rule puts the body there.
//
// Thread-safety: Send keeps no state; it may run on many threads at once as
// far as the given HTTP client allows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/json/record.h"
#include "core/base/json/value.h"
#include "core/base/time.h"

namespace strovia::cloudcall {

// Every call to the cloud, control call or transfer, ends when its transfer
// stays below kLowSpeedLimit bytes per second for kStallTime (a server that
// stops answering, a half-open connection), and when it outlasts its total
// time limit, whatever client its caller was given.
inline constexpr int64_t kLowSpeedLimit = 1024;
inline constexpr base::Duration kStallTime = 60 * base::kSecond;

// The user's stall time for cloud calls: the duration ("5s", "1m30s") in
// STROVIA_CLOUD_STALL_TIMEOUT, or kStallTime when that is blank, invalid or
// not positive.
inline constexpr std::string_view kStallTimeEnv = "STROVIA_CLOUD_STALL_TIMEOUT";
base::Duration StallTimeFromEnv();

// A transfer that breaks (no reply, a connection that drops or stalls, a
// 5xx) is asked for again within the one run, from where its bytes stopped
// when the server can say the rest: up to kTransferAttempts requests in all,
// kTransferRetryBackoff before the second and twice as long before each
// next one. Downloads of restore, pull and setup backups keep to it.
inline constexpr int kTransferAttempts = 5;
inline constexpr base::Duration kTransferRetryBackoff = 250 * base::kMillisecond;

// The pace at which one request is asked for again after a try that may
// pass later (no reply, a transfer that broke, a 5xx, a 429 the cloud marks
// retryable): up to `attempts` tries in all (at least one), `first` before
// the second and twice as long before each next one. Every caller that
// asks the cloud again keeps to it: restore, pull and setup-backup
// transfers and the restore manifest.
//
//   cloudcall::Backoff backoff;
//   for (;;) {
//     auto got = try_once();
//     if (got || !transient(got)) return got;
//     if (!backoff.Next(ctx)) return got;  // backoff.Exhausted(): no try left
//   }
//
// Not thread-safe; one per request.
class Backoff {
 public:
  explicit Backoff(int attempts = kTransferAttempts, base::Duration first = kTransferRetryBackoff);
  // After a failed try: waits for the next one and returns true; false when
  // that try was the last (Exhausted) or the context ended while waiting.
  bool Next(const base::Context& ctx);
  // Whether the last Next found no try left.
  bool Exhausted() const { return exhausted_; }

 private:
  int left_;
  base::Duration wait_;
  bool exhausted_ = false;
};

// `options` with the cloud's bounds where they set none: `timeout` as the
// total limit (unless it is 0 too) and the low-speed floor above. Limits the
// options do set are kept.
http::ClientOptions Bounded(http::ClientOptions options, base::Duration timeout);

// The endpoint was refused by its rule; every caller's own refusal unwraps
// to it. Text: "insecure cloud endpoint: https is required except for
// loopback hosts".
extern const base::Error ErrInsecureEndpoint;

// Which plain-http hosts may receive the token. https is always accepted.
enum class EndpointRule {
  // http only to http::IsControlLoopbackHost (localhost, 127.0.0.1, ::1 and
  // their canonical equivalents).
  kCloudAPI,
  // kCloudAPI, and the endpoint carries no user information or fragment:
  // the artifact control plane.
  kControlPlane,
  // http only to http::IsAccountLoopbackHost (localhost, 127.0.0.0/8, ::1):
  // login, refresh and logout.
  kAccount,
};

// How the bearer token is sent, as "Authorization: Bearer <token>".
enum class TokenRule {
  kNone,            // never
  kWhenSet,         // the token as given, unless it is blank after trimming
  kTrimmedWhenSet,  // the token trimmed, unless that is blank
  kAlways,          // the token as given, even when blank
};

// What failed outside a reply's status.
enum class Failure {
  kEndpointBlank,     // the endpoint is blank after trimming
  kEndpointInvalid,   // not an absolute http or https URL with a host
  kEndpointInsecure,  // refused by the policy's endpoint rule
  kEncode,            // the body could not be encoded
  kRequestInvalid,    // the HTTP client refused the request (a bad header)
  kTransport,         // no reply: connection, TLS, time-out, cancellation
  kBodyRead,          // the reply began but its body could not be read
};

struct Fault {
  Failure Kind = Failure::kTransport;
  std::string_view Endpoint;  // as checked: trimmed when the policy trims
  std::string_view Path;      // the call's path, as sent
  // kEndpointBlank, kEndpointInvalid: the request check's error (unwrapping
  // to http::ErrInvalidRequest); kEndpointInsecure: ErrInsecureEndpoint;
  // the others: what went wrong, as the encoder or the HTTP client said it.
  base::Error Cause = base::NewError("");
};

struct Call {
  std::string Method = "GET";
  std::string Path{};  // appended to the endpoint; query included
  // Encodes the body; called only once the endpoint passed its check.
  // Absent: no body.
  std::function<base::Result<std::string>()> Body{};
  // Sent after the policy's own headers (an Idempotency-Key, say).
  std::vector<http::Header> Headers{};
  // Not owned. When set, the body of a 2xx reply goes here as it arrives
  // (http::BodySink) and the returned reply's body stays empty; the body of
  // any other reply is read as usual, for the status rule.
  http::BodySink* Sink = nullptr;
};

struct Policy {
  EndpointRule Endpoint = EndpointRule::kCloudAPI;
  // Surrounding white space is removed from the endpoint before anything
  // else; otherwise an endpoint with it does not parse.
  bool TrimEndpoint = false;
  TokenRule Token = TokenRule::kTrimmedWhenSet;
  bool Accept = false;  // "Accept: application/json"
  // "Content-Type: application/json" also on a call without a body (a call
  // with one always carries it).
  bool ContentTypeAlways = false;
  // Replies are read up to this many bytes (http::Response::body_truncated
  // tells a cut one). Negative: no cap.
  int64_t MaxReplyBytes = -1;
  // The time limit of a call whose client sets none (or when the caller
  // gives no client).
  base::Duration DefaultTimeout = 30 * base::kSecond;
  // When above 0, the limit of every call, whatever client was given.
  base::Duration ForcedTimeout = 0;
  // The status rule: Ok for a reply that Send returns, else the error.
  // Absent: any 2xx is Ok, anything else "<path> returned status <n>".
  std::function<base::Status(const Call&, const http::Response&)> Status{};
  // The caller's error for each Fault. Absent: the cause as it is.
  std::function<base::Error(const Fault&)> Error{};
};

struct Target {
  std::string_view Endpoint{};  // the base URL of the cloud API
  std::string_view Token{};
  // Not owned. Absent: a default client. Either way the call is Bounded by
  // Policy::DefaultTimeout.
  const http::Client* HTTP = nullptr;
};

// One call; see the top of this file. The reply, when the status rule takes
// it; otherwise the status rule's error or the policy's error for a Fault.
base::Result<http::Response> Send(const base::Context& ctx, const Policy& policy,
                                  const Target& target, const Call& call);

// Whether the policy's endpoint rule lets the token go to `endpoint`
// (trimmed when the policy trims; trailing "/" ignored), decided as Send
// decides it; an endpoint that does not read as a URL with a host is
// refused too. For a caller that must know before it does anything else
// (Send checks again).
bool EndpointAllowed(const Policy& policy, std::string_view endpoint);

// A body that is already encoded.
inline std::function<base::Result<std::string>()> Text(std::string body) {
  return [body = std::move(body)]() -> base::Result<std::string> { return body; };
}
// A record encoded as compact JSON when the call goes out. `record` must
// outlive the call.
template <typename T>
std::function<base::Result<std::string>()> JSON(const T& record) {
  return [&record] { return json::Marshal(record); };
}

// The first JSON value of a reply body, read as a document; what follows it
// is not read, as a streaming decoder would not. An empty body, or a value
// cut short (at the reply cap, say), fails with the reader's error.
base::Result<json::Document> ParseFirstValue(std::string_view body);

// ParseFirstValue decoded into `out`.
template <typename T>
base::Status DecodeFirstValue(std::string_view body, T& out) {
  json::Document doc = TRY(ParseFirstValue(body));
  return json::DecodeValue(doc.root(), out);
}

}  // namespace strovia::cloudcall
