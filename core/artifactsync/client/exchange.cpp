// The JSON exchange with the control plane and the reading of its error
// replies.
#include <string>

#include "core/artifactsync/client/client.h"
#include "core/base/http/escape.h"
#include "core/base/http/url.h"
#include "core/artifactsync/client/wire.h"
#include "core/base/json/value.h"
#include "core/base/text.h"

namespace strovia::artifactsync {

namespace {

// A misbehaving server cannot make the client buffer more than this.
constexpr int64_t kMaxReplyBytes = 2 * 1024 * 1024;
constexpr base::Duration kControlTimeout = 10 * base::kSecond;

base::Error Planning(const char* code, bool retryable, int status = 0,
                     std::optional<base::Error> cause = std::nullopt) {
  return NewClientError(
      ClientError{.Code = code, .Retryable = retryable, .Stage = kStagePlanning, .StatusCode = status},
      std::move(cause));
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

namespace internal {

size_t FirstValueEnd(std::string_view text) {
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
          ++j;
        } else if (c == '"') {
          in_string = false;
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
  size_t j = i;
  while (j < text.size() && !IsJSONSpace(text[j]) &&
         std::string_view(",:[]{}\"").find(text[j]) == std::string_view::npos)
    ++j;
  return j == i ? i + 1 : j;
}

base::Error DecodeHTTPError(int status, std::string_view body, bool collection) {
  if (status >= 300 && status <= 399) return Planning(kCodeControlRedirect, true, status);

  ArtifactErrorWire wire;
  // A body that is not JSON leaves every field empty; that is not an error.
  if (auto doc = json::Parse(body.substr(0, FirstValueEnd(body))); doc)
    (void)json::DecodeValue(doc->root(), wire);

  std::string code(base::TrimSpace(wire.Code));
  if (code.empty()) code = std::string(base::TrimSpace(wire.Error));
  if (code.empty()) {
    switch (status) {
      case 401: code = kCodeAuthRequired; break;
      case 403: code = kCodeSyncForbidden; break;
      case 404: code = collection ? kCodeEndpointUnavailable : kCodeNotFound; break;
      case 408: case 502: case 503: case 504: code = kCodeControlUnavailable; break;
      case 429: code = kCodeQuotaExceeded; break;
      default: code = kCodeControlError; break;
    }
  }
  if (status == 401 && code != kCodeMachineRevoked) code = kCodeAuthRequired;

  bool retryable = wire.Retryable || (status == 401 && code != kCodeMachineRevoked) || status >= 500 ||
                   status == 429 || code == kCodeEndpointUnavailable || code == kCodeControlUnavailable ||
                   code == kCodeControlRedirect || code == kCodeUploadExpired;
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

base::Status HTTPClient::DoJSONEncoded(const base::Context& ctx, std::string_view method,
                                       std::string_view path,
                                       const std::function<base::Result<std::string>()>* encode,
                                       std::string_view idempotency_key,
                                       const std::function<base::Status(const json::Value&)>* decode,
                                       bool collection) const {
  if (base::TrimSpace(Endpoint).empty()) return base::Fail(Planning(kCodeEndpointUnavailable, true));
  auto url = http::ParseURL(Endpoint);
  if (!url) return base::Fail(Planning(kCodeEndpointUnavailable, true, 0, url.error()));
  // The token is only ever sent to a TLS endpoint or to this machine.
  if (url->Scheme.empty() || url->Host.empty() || url->HasUser || !url->Fragment.empty() ||
      !http::ValidControlEndpoint(*url))
    return base::Fail(Planning(kCodeEndpointUnavailable, true));

  http::Request req{.method = std::string(method),
                    .url = std::string(TrimTrailingSlashes(Endpoint)) + std::string(path)};
  if (encode != nullptr) {
    auto body = (*encode)();
    if (!body) return base::Fail(Planning(kCodeControlProtocol, false, 0, body.error()));
    req.body = std::move(*body);
  }
  if (auto st = http::ValidateRequest(req); !st)
    return base::Fail(Planning(kCodeEndpointUnavailable, true, 0, st.error()));
  if (encode != nullptr) req.headers.push_back({"Content-Type", "application/json"});
  if (!base::TrimSpace(Token).empty()) req.headers.push_back({"Authorization", "Bearer " + Token});
  if (!base::TrimSpace(idempotency_key).empty())
    req.headers.push_back({"Idempotency-Key", std::string(idempotency_key)});
  req.max_response_bytes = kMaxReplyBytes;

  http::ClientOptions options = HTTP ? HTTP->options() : http::ClientOptions{};
  options.timeout = kControlTimeout;
  auto resp = http::Client(options).Do(ctx, req);
  if (!resp) return base::Fail(Planning(kCodeControlUnavailable, true, 0, resp.error()));

  if (resp->status < 200 || resp->status > 299)
    return base::Fail(internal::DecodeHTTPError(resp->status, resp->body, collection));
  if (decode == nullptr) return base::Ok();
  std::string_view body = resp->body;
  // One value is read; whatever follows it is not the client's concern.
  auto doc = json::Parse(body.substr(0, internal::FirstValueEnd(body)));
  if (!doc) return base::Fail(Planning(kCodeControlProtocol, true, resp->status, doc.error()));
  if (auto st = (*decode)(doc->root()); !st)
    return base::Fail(Planning(kCodeControlProtocol, true, resp->status, st.error()));
  return base::Ok();
}

}  // namespace strovia::artifactsync
