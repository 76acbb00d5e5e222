// The JSON exchange with the control plane and the reading of its error
// replies.
#include <string>

#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/wire.h"
#include "core/base/json/value.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::artifactsync {

namespace {

// A control call starts in DoJSONEncoded, which builds it, hands it to cloudcall::Send under the
// rules of ControlPolicy, and then reads the reply. Failures take two roads to the same
// ClientError shape: FaultError translates a cloudcall fault, and DecodeHTTPError turns a non-2xx
// reply into a code, a retry flag and a stage. Problems in the body of an accepted reply are
// reported last, through Planning. Callers decide on another try from the code, flag and status
// set here, so these three must stay consistent.
constexpr base::Duration kControlTimeout = 10 * base::kSecond;

base::Error Planning(const char* code, bool retryable, int status = 0,
                     std::optional<base::Error> cause = std::nullopt) {
  return NewClientError(
      ClientError{
          .Code = code, .Retryable = retryable, .Stage = kStagePlanning, .StatusCode = status},
      std::move(cause));
}

// Every failure outside a reply's status, as the uploader reads it.
base::Error FaultError(const cloudcall::Fault& f) {
  switch (f.Kind) {
    case cloudcall::Failure::kEndpointBlank:
    case cloudcall::Failure::kEndpointInvalid:
    case cloudcall::Failure::kEndpointInsecure:
    case cloudcall::Failure::kRequestInvalid:
      // Status 0 marks a failure without a reply status. askAgain in the restore calls also looks
      // at the code, so this error is not repeated there although it is flagged retryable.
      return Planning(kCodeEndpointUnavailable, true, 0, f.Cause);
    case cloudcall::Failure::kEncode:
      return Planning(kCodeControlProtocol, false, 0, f.Cause);
    case cloudcall::Failure::kTransport:
    case cloudcall::Failure::kBodyRead:
      return Planning(kCodeControlUnavailable, true, 0, f.Cause);
  }
  // Reached only for a kind the switch does not list, which is then treated like a transport
  // failure.
  return Planning(kCodeControlUnavailable, true, 0, f.Cause);
}

// The token is only ever sent to a TLS endpoint or to this machine, and a
// control call never takes more than 10 s, whatever client was given. A
// misbehaving server cannot make the client buffer more than the reply limit.
cloudcall::Policy ControlPolicy(bool collection, int64_t max_reply_bytes) {
  return cloudcall::Policy{
      .Endpoint = cloudcall::EndpointRule::kControlPlane,
      .Token = cloudcall::TokenRule::kWhenSet,
      .MaxReplyBytes = max_reply_bytes,
      .ForcedTimeout = kControlTimeout,
      .Status = [collection](const cloudcall::Call&, const http::Response& r) -> base::Status {
        // The lambda captures collection by value because the policy outlives this function's
        // parameters.
        if (r.status >= 200 && r.status <= 299) return base::Ok();
        return base::Fail(internal::DecodeHTTPError(r.status, r.body, collection));
      },
      .Error = FaultError,
  };
}

}  // namespace

namespace internal {

base::Error DecodeHTTPError(int status, std::string_view body, bool collection) {
  // Redirects are settled before the body is read, so a code sent with a 3xx cannot replace this
  // one.
  if (status >= 300 && status <= 399) return Planning(kCodeControlRedirect, true, status);

  ArtifactErrorWire wire;
  // A body that is not JSON leaves every field empty; that is not an error.
  (void)cloudcall::DecodeFirstValue(body, wire);

  // The server's code wins over its error text, and the status decides only when both are blank
  // after trimming.
  std::string code(base::TrimSpace(wire.Code));
  if (code.empty()) code = std::string(base::TrimSpace(wire.Error));
  if (code.empty()) {
    switch (status) {
      case 401:
        code = kCodeAuthRequired;
        break;
      case 403:
        code = kCodeSyncForbidden;
        break;
      case 404:
        // On a collection path a 404 means the endpoint itself is missing, which the test below
        // makes retryable; elsewhere it means the one item was not found.
        code = collection ? kCodeEndpointUnavailable : kCodeNotFound;
        break;
      case 408:
      case 502:
      case 503:
      case 504:
        code = kCodeControlUnavailable;
        break;
      case 429:
        code = kCodeQuotaExceeded;
        break;
      default:
        code = kCodeControlError;
        break;
    }
  }
  // A 401 keeps the server's code only for a revoked machine; any other text becomes
  // kCodeAuthRequired.
  if (status == 401 && code != kCodeMachineRevoked) code = kCodeAuthRequired;

  // The server's flag can add a retry but not veto one: a 503 sent with a false flag is still
  // retryable. A revoked machine's 401 gets no retry from its status, only from the flag.
  bool retryable = wire.Retryable || (status == 401 && code != kCodeMachineRevoked) ||
                   status >= 500 || status == 429 || code == kCodeEndpointUnavailable ||
                   code == kCodeControlUnavailable || code == kCodeControlRedirect ||
                   code == kCodeUploadExpired;
  std::string stage(base::TrimSpace(wire.Stage));
  if (stage.empty()) stage = kStagePlanning;
  return NewClientError(ClientError{.Code = std::move(code),
                                    .Retryable = retryable,
                                    .Stage = std::move(stage),
                                    .StatusCode = status,
                                    .ArtifactID = wire.ArtifactID,
                                    .Generation = wire.Generation});
}

}  // namespace internal

base::Status HTTPClient::DoJSONEncoded(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const std::function<base::Result<std::string>()>* encode, std::string_view idempotency_key,
    const std::function<base::Status(const json::Value&)>* decode, bool collection,
    ReplyLimit limit) const {
  if (base::TrimSpace(Endpoint).empty())
    return base::Fail(Planning(kCodeEndpointUnavailable, true));
  cloudcall::Call call{.Method = std::string(method), .Path = std::string(path)};
  if (encode != nullptr) call.Body = *encode;
  // Blankness is judged on the trimmed key, but the key is sent exactly as given.
  if (!base::TrimSpace(idempotency_key).empty())
    call.Headers.push_back({"Idempotency-Key", std::string(idempotency_key)});

  const cloudcall::Target target{
      .Endpoint = Endpoint, .Token = Token, .HTTP = HTTP ? &*HTTP : nullptr};
  http::Response resp =
      TRY(cloudcall::Send(ctx, ControlPolicy(collection, limit.MaxBytes), target, call));
  // Without a decoder the body is ignored, even when it is cut short or not JSON.
  if (decode == nullptr) return base::Ok();
  // This must come before parsing, or a cut-off body could be reported as a retryable protocol
  // error instead of a final size error. When the limit names no code, the cut body goes on to the
  // parser.
  if (resp.body_truncated && limit.TooLarge != nullptr)
    return base::Fail(Planning(limit.TooLarge, false, resp.status,
                               base::Errorf("reply exceeds {} bytes", limit.MaxBytes)));
  // One value is read; whatever follows it is not the client's concern.
  auto doc = cloudcall::ParseFirstValue(resp.body);
  if (!doc) return base::Fail(Planning(kCodeControlProtocol, true, resp.status, doc.error()));
  // A decoder's refusal gets the same code as malformed JSON and keeps the reply's status.
  if (auto st = (*decode)(doc->root()); !st)
    return base::Fail(Planning(kCodeControlProtocol, true, resp.status, st.error()));
  return base::Ok();
}

}  // namespace strovia::artifactsync
