/*
 * Turns the three Client calls into HTTP exchanges with the share API and decodes the replies.
 * Create, List and Revoke build a path and perhaps a body, then go through Exchange, which
 * supplies a typed decoder, to DoJSON, which sends the call and parses the reply. The shared
 * policy decides which endpoints, tokens and statuses are accepted and maps failures to this
 * package's errors, so a change there affects all three calls.
 */
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/http/escape.h"
#include "core/base/json/value.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"
#include "core/shareclient/shareclient.h"

namespace strovia::shareclient {

const base::Error ErrEndpointRequired = base::NewSentinel("share endpoint is required");
const base::Error ErrInsecureEndpoint =
    base::NewSentinel("insecure share endpoint: https is required except for loopback hosts");

// The status travels twice: in the text, as in "share API returned 404", and as a payload that
// base::As<APIError> can still find after the error is wrapped.
base::Error NewAPIError(int status) {
  return base::WithPayload(fmt::format("share API returned {}", status),
                           APIError{.Status = status});
}

namespace {

constexpr base::Duration kDefaultTimeout = 30 * base::kSecond;

// The token may only travel encrypted, or not leave this machine; a refused
// reply is only its status, so the cloud's own error text never reaches the
// caller.
const cloudcall::Policy& SharePolicy() {
  // Built once, on the first call, and then shared by reference. The lambdas capture nothing, so
  // no state of one call can reach another.
  static const cloudcall::Policy policy{
      .Endpoint = cloudcall::EndpointRule::kCloudAPI,
      .TrimEndpoint = true,
      .Token = cloudcall::TokenRule::kTrimmedWhenSet,
      .Accept = true,
      .ContentTypeAlways = true,
      .MaxReplyBytes = kMaxReplyBytes,
      .DefaultTimeout = kDefaultTimeout,
      .Status = [](const cloudcall::Call&, const http::Response& r) -> base::Status {
        if (r.status >= 200 && r.status <= 299) return base::Ok();
        return base::Fail(NewAPIError(r.status));
      },
      .Error = [](const cloudcall::Fault& f) -> base::Error {
        switch (f.Kind) {
          case cloudcall::Failure::kEndpointBlank:
            return ErrEndpointRequired;
          case cloudcall::Failure::kEndpointInvalid:
          case cloudcall::Failure::kEndpointInsecure:
            // A malformed endpoint and an insecure one give the same error. The sentinel is passed
            // along with the cause so that base::Is still matches ErrInsecureEndpoint.
            return base::JoinMessage(ErrInsecureEndpoint.message(), ErrInsecureEndpoint, f.Cause);
          default:
            return f.Cause;
        }
      },
  };
  return policy;
}

// One exchange with the share API. `body` is the encoded request or null;
// `decode` fills the reply value from the parsed body, or is null.
base::Status DoJSON(const Client& client, const base::Context& ctx, std::string_view method,
                    std::string_view path, const std::string* body,
                    const std::function<base::Status(const json::Value&)>& decode) {
  cloudcall::Call call{.Method = std::string(method), .Path = std::string(path)};
  if (body != nullptr) call.Body = cloudcall::Text(*body);
  // The target borrows the caller's HTTP client by pointer, so the Client must outlive the call;
  // null stands for no client given.
  const cloudcall::Target target{.Endpoint = client.Endpoint,
                                 .Token = client.Token,
                                 .HTTP = client.HTTP ? &*client.HTTP : nullptr};
  http::Response resp = TRY(cloudcall::Send(ctx, SharePolicy(), target, call));
  if (!decode) return base::Ok();
  // A reply cut at the limit is incomplete JSON and fails here.
  json::Document doc = TRY(json::Parse(resp.body));
  return decode(doc.root());
}

template <typename Reply>
base::Result<Reply> Exchange(const Client& client, const base::Context& ctx,
                             std::string_view method, std::string_view path,
                             const std::string* body) {
  // The decoder writes into this local by reference, which works because DoJSON runs it before
  // returning. On failure TRY leaves first, so a half-filled reply is never returned.
  Reply reply{};
  TRY(DoJSON(client, ctx, method, path, body,
             [&reply](const json::Value& v) { return json::DecodeValue(v, reply); }));
  return reply;
}

}  // namespace

base::Result<Share> Client::Create(const base::Context& ctx, const CreateRequest& request) const {
  // The endpoint is checked before anything else, an encoding error after.
  if (base::TrimSpace(Endpoint).empty()) return base::Fail(ErrEndpointRequired);
  std::string body = TRY(json::Marshal(request));
  return Exchange<Share>(*this, ctx, "POST", "/v1/shares", &body);
}

base::Result<std::vector<Share>> Client::List(const base::Context& ctx,
                                              std::string_view session_id) const {
  std::string path = "/v1/shares";
  std::string_view id = base::TrimSpace(session_id);
  // The id is trimmed and then escaped, so " my session " becomes "?sessionId=my+session". A blank
  // id adds no query at all.
  if (!id.empty()) path += "?sessionId=" + http::QueryEscape(id);
  ListResponse reply = TRY(Exchange<ListResponse>(*this, ctx, "GET", path, nullptr));
  // The move is explicit because a member of a local, unlike the local itself, would otherwise be
  // copied.
  return std::move(reply.Shares);
}

base::Result<Share> Client::Revoke(const base::Context& ctx, std::string_view slug) const {
  // Escaping the slash keeps the slug in one segment: "a/../b" becomes "a%2F..%2Fb" and cannot
  // change the path.
  std::string path =
      fmt::format("/v1/shares/{}/revoke", http::PathSegmentEscape(base::TrimSpace(slug)));
  return Exchange<Share>(*this, ctx, "POST", path, nullptr);
}

}  // namespace strovia::shareclient
