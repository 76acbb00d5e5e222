/*
 * Sends one authenticated HTTP request to a cloud endpoint and turns whatever goes wrong into the
 * caller's own error. Send checks the URL's form, then the endpoint rule, and only then encodes
 * the body, adds the headers and token and runs the request on a client with time limits. Failures
 * before a usable reply pass through the policy's error mapper, while a reply's status is judged
 * by the status rule. Beside it stand the pacing of repeated tries and a scanner that isolates the
 * first JSON value of a body.
 */
#include "core/cloudcall/cloudcall.h"

#include <algorithm>

#include <cstdlib>
#include <optional>

#include "core/base/http/url.h"
#include "core/base/text.h"

namespace strovia::cloudcall {

const base::Error ErrInsecureEndpoint =
    base::NewSentinel("insecure cloud endpoint: https is required except for loopback hosts");

namespace {

// The result is a view into `s`, which must outlive it.
std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the rule lets the token go to this endpoint. Only http and https
// URLs with a host get here.
bool Allowed(EndpointRule rule, std::string_view endpoint) {
  auto u = http::ParseURL(endpoint);
  if (!u || u->Host.empty()) return false;
  switch (rule) {
    case EndpointRule::kCloudAPI:
      return http::ValidControlEndpoint(*u);
    case EndpointRule::kControlPlane:
      return !u->HasUser && u->Fragment.empty() && http::ValidControlEndpoint(*u);
    case EndpointRule::kAccount:
      return u->Scheme == "https" ||
             (u->Scheme == "http" && http::IsAccountLoopbackHost(u->Hostname()));
  }
  // Reached only by a value outside the enumeration, which is refused, so an unhandled rule does
  // not release the token.
  return false;
}

std::optional<std::string> Authorization(TokenRule rule, std::string_view token) {
  switch (rule) {
    case TokenRule::kNone:
      return std::nullopt;
    case TokenRule::kWhenSet:
      // Trimming only decides whether the token is blank; the token itself goes out with its white
      // space, so " tok " gives "Bearer  tok ".
      if (base::TrimSpace(token).empty()) return std::nullopt;
      return "Bearer " + std::string(token);
    case TokenRule::kTrimmedWhenSet:
      if (base::TrimSpace(token).empty()) return std::nullopt;
      return "Bearer " + std::string(base::TrimSpace(token));
    case TokenRule::kAlways:
      return "Bearer " + std::string(token);
  }
  return std::nullopt;
}

base::Status DefaultStatus(const Call& call, const http::Response& resp) {
  if (resp.status >= 200 && resp.status <= 299) return base::Ok();
  return base::Fail(base::Errorf("{} returned status {}", call.Path, resp.status));
}

// Where the first JSON value of `text` ends (past leading white space); the
// whole text when it is cut short, so that the reader reports it.
size_t FirstValueEnd(std::string_view text) {
  // Only the extent of the value is found here. Whether the brackets match in kind or the scalar
  // is valid is left to the JSON reader, which gets exactly these bytes: for {"a":7}garbage the
  // result is 7.
  size_t i = 0;
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  if (i == text.size()) return text.size();
  char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (size_t j = i; j < text.size(); ++j) {
      char c = text[j];
      if (in_string) {
        if (c == '\\') {
          // The escaped character is skipped, so that \" does not end the string. A backslash as
          // the last byte ends the loop, and the text counts as cut short.
          ++j;
        } else if (c == '"') {
          in_string = false;
          // At depth 0 the string is itself the value; inside an object or array the scan goes on.
          if (depth == 0) return j + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return j + 1;
      }
    }
    return text.size();  // cut short: the reader reports it
  }
  // A number or literal has no closing mark, so it ends at white space or at a structural
  // character: "7,8" gives 1.
  size_t j = i;
  while (j < text.size() && !IsJSONSpace(text[j]) &&
         std::string_view(",:[]{}\"").find(text[j]) == std::string_view::npos)
    ++j;
  // A stray structural character, as in ",1", is handed on as one byte, so the reader has
  // something to reject.
  return j == i ? i + 1 : j;
}

}  // namespace

base::Result<json::Document> ParseFirstValue(std::string_view body) {
  return json::Parse(body.substr(0, FirstValueEnd(body)));
}

base::Duration StallTimeFromEnv() {
  // The name is a string_view, which promises no terminating zero, hence the copy for getenv.
  const char* v = std::getenv(std::string(kStallTimeEnv).c_str());
  const std::string_view text = base::TrimSpace(v != nullptr ? v : "");
  if (text.empty()) return kStallTime;
  auto d = base::ParseDuration(text);
  return d && *d > 0 ? *d : kStallTime;
}

Backoff::Backoff(int attempts, base::Duration first)
    : left_(std::max(attempts, 1) - 1), wait_(first) {}

bool Backoff::Next(const base::Context& ctx) {
  if (left_ <= 0) {
    exhausted_ = true;
    return false;
  }
  --left_;
  // An ended context returns false with exhausted_ still false, which lets the caller tell a
  // cancelled wait from having no tries left.
  if (!ctx.Sleep(wait_)) return false;
  wait_ *= 2;
  return true;
}

http::ClientOptions Bounded(http::ClientOptions options, base::Duration timeout) {
  if (options.timeout <= 0) options.timeout = timeout;
  // The two values work only as a pair, so when either is unset both are replaced.
  if (options.low_speed_limit <= 0 || options.low_speed_time <= 0) {
    options.low_speed_limit = kLowSpeedLimit;
    options.low_speed_time = kStallTime;
  }
  return options;
}

bool EndpointAllowed(const Policy& policy, std::string_view endpoint) {
  // Trimming comes before the slashes are removed; otherwise white space after a trailing "/"
  // would hide it. Send prepares the URL in the same order, so both judge the same address.
  if (policy.TrimEndpoint) endpoint = base::TrimSpace(endpoint);
  return Allowed(policy.Endpoint, WithoutTrailingSlashes(endpoint));
}

base::Result<http::Response> Send(const base::Context& ctx, const Policy& policy,
                                  const Target& target, const Call& call) {
  const std::string_view endpoint =
      policy.TrimEndpoint ? base::TrimSpace(target.Endpoint) : target.Endpoint;
  auto fail = [&](Failure kind, base::Error cause) {
    // Endpoint and Path are views into the target and the call, so a mapper that keeps them in its
    // error must copy them.
    Fault fault{.Kind = kind, .Endpoint = endpoint, .Path = call.Path, .Cause = std::move(cause)};
    return base::Fail(policy.Error ? policy.Error(fault) : fault.Cause);
  };

  http::Request req{.method = call.Method,
                    .url = std::string(WithoutTrailingSlashes(endpoint)) + call.Path};
  // This runs before the endpoint rule, which also refuses what it cannot parse; the other way
  // round, a blank or malformed endpoint would be reported as insecure.
  if (base::Status st = http::ValidateRequest(req); !st)
    return fail(
        base::TrimSpace(endpoint).empty() ? Failure::kEndpointBlank : Failure::kEndpointInvalid,
        st.error());
  // The token may travel only encrypted, or not leave this machine.
  if (!EndpointAllowed(policy, target.Endpoint))
    return fail(Failure::kEndpointInsecure, ErrInsecureEndpoint);

  if (call.Body) {
    auto body = call.Body();
    if (!body) return fail(Failure::kEncode, body.error());
    req.body = std::move(*body);
  }
  if (policy.Accept) req.headers.push_back({"Accept", "application/json"});
  if (call.Body || policy.ContentTypeAlways)
    req.headers.push_back({"Content-Type", "application/json"});
  if (auto auth = Authorization(policy.Token, target.Token))
    req.headers.push_back({"Authorization", *auth});
  req.headers.insert(req.headers.end(), call.Headers.begin(), call.Headers.end());
  req.max_response_bytes = policy.MaxReplyBytes;
  req.body_sink = call.Sink;

  // The options are copied into a client made for this call, so the caller's client keeps its own
  // limits.
  http::ClientOptions options = target.HTTP ? target.HTTP->options() : http::ClientOptions{};
  // Set before Bounded runs, which keeps a positive timeout and so leaves the forced one in place.
  if (policy.ForcedTimeout > 0) options.timeout = policy.ForcedTimeout;
  const http::Client client(Bounded(std::move(options), policy.DefaultTimeout));
  // The client never follows a redirect: a 3xx is a reply like any other.
  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (base::Is(resp.error(), http::ErrInvalidRequest))
      return fail(Failure::kRequestInvalid, resp.error());
    if (base::Is(resp.error(), http::ErrBodyRead)) return fail(Failure::kBodyRead, resp.error());
    return fail(Failure::kTransport, resp.error());
  }
  if (base::Status st = policy.Status ? policy.Status(call, *resp) : DefaultStatus(call, *resp);
      !st)
    return base::Fail(st.error());
  return std::move(*resp);
}

}  // namespace strovia::cloudcall
