#include "core/syncclient/client.h"

#include <tuple>

#include "core/base/http/escape.h"
#include "core/base/http/url.h"
#include "core/base/json/record.h"
#include "core/base/text.h"

namespace strovia::syncclient {

namespace {

constexpr int64_t kMaxReplyBytes = 4 * 1024 * 1024;
constexpr base::Duration kDefaultTimeout = 30 * base::kSecond;

struct ConflictBody {
  std::string ServerWatermark;
};

struct Violation {
  std::string RecordID;
  std::string RuleID;
  std::string Action;
};

struct ViolationBody {
  std::vector<Violation> Violations;
};

constexpr auto JsonFields(const ConflictBody*) {
  return std::tuple{json::Field{"serverWatermark", &ConflictBody::ServerWatermark}};
}
constexpr auto JsonFields(const Violation*) {
  return std::tuple{json::Field{"recordId", &Violation::RecordID}, json::Field{"ruleId", &Violation::RuleID},
                    json::Field{"action", &Violation::Action}};
}
constexpr auto JsonFields(const ViolationBody*) {
  return std::tuple{json::Field{"violations", &ViolationBody::Violations}};
}

std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The request to Endpoint + path, decorated; refused when the token would
// leave this machine unencrypted.
base::Result<http::Request> NewRequest(const Client& c, std::string method, std::string_view path) {
  http::Request req{.method = std::move(method),
                    .url = std::string(WithoutTrailingSlashes(c.Endpoint)) + std::string(path)};
  TRY(http::ValidateRequest(req));
  auto url = http::ParseURL(req.url);
  if (!url || !http::ValidControlEndpoint(*url))
    return base::Fail(base::NewError("sync endpoint must use https (plain http only on a loopback host)"));
  internal::Decorate(req, c.Token);
  return req;
}

base::Result<http::Response> Send(const Client& c, const base::Context& ctx, const http::Request& req) {
  http::Client client = c.HTTPClient ? *c.HTTPClient : http::Client({.timeout = kDefaultTimeout});
  return client.Do(ctx, req);
}

// The first JSON value of text decoded into out; what follows it is not
// read, as with a streaming decoder.
template <typename T>
base::Status DecodeFirstValue(std::string_view text, T& out) {
  auto doc = json::Parse(text);
  if (!doc) {
    // A syntax error just past a complete value: decode that value alone.
    auto at = json::SyntaxErrorOffset(doc.error());
    if (!at || *at < 2) return base::Fail(doc.error());
    auto head = json::Parse(text.substr(0, static_cast<size_t>(*at - 1)));
    if (!head) return base::Fail(doc.error());
    return json::DecodeValue(head->root(), out);
  }
  return json::DecodeValue(doc->root(), out);
}

std::string_view Cut(std::string_view body) {
  return body.size() > static_cast<size_t>(kMaxReplyBytes) ? body.substr(0, kMaxReplyBytes) : body;
}

}  // namespace

base::Error NewWatermarkConflict(std::string server_watermark) {
  std::string text = "watermark conflict: server watermark " + server_watermark;
  return base::WithPayload(std::move(text), WatermarkConflict{std::move(server_watermark)});
}

base::Error NewRedactionViolation(std::vector<std::string> reasons) {
  std::string text = reasons.empty() ? "redaction violation" : "redaction violation: " + base::Join(reasons, "; ");
  return base::WithPayload(std::move(text), RedactionViolation{std::move(reasons)});
}

namespace internal {

void Decorate(http::Request& req, std::string_view token) {
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"Content-Type", "application/json"});
  std::string_view trimmed = base::TrimSpace(token);
  if (!trimmed.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(trimmed)});
}

std::vector<std::string> RedactionViolationFromBody(std::string_view body) {
  ViolationBody decoded;
  // A body that is not what we expect still names a violation, just no reasons.
  (void)json::Unmarshal(body, decoded);
  std::vector<std::string> reasons;
  reasons.reserve(decoded.Violations.size());
  for (const Violation& v : decoded.Violations)
    reasons.push_back(fmt::format("{}:{}:{}", v.RecordID, v.RuleID, v.Action));
  return reasons;
}

}  // namespace internal

base::Result<syncmodel::BatchAccepted> Client::UploadBatch(const base::Context& ctx,
                                                           const syncmodel::BatchRequest& batch) const {
  if (base::TrimSpace(Endpoint).empty()) return base::Fail(base::NewError("sync endpoint is required"));
  std::string body = TRY(json::Marshal(batch));
  http::Request req = TRY(NewRequest(*this, "POST", "/v1/sync/batches"));
  req.headers.push_back({"Idempotency-Key", batch.IdempotencyKey});
  req.body = std::move(body);
  req.max_response_bytes = kMaxReplyBytes;

  http::Response resp = TRY(Send(*this, ctx, req));
  switch (resp.status) {
    case 202: {
      syncmodel::BatchAccepted accepted;
      TRY(json::Unmarshal(resp.body, accepted));
      return accepted;
    }
    case 409: {
      ConflictBody conflict;
      (void)json::Unmarshal(resp.body, conflict);
      return base::Fail(NewWatermarkConflict(std::move(conflict.ServerWatermark)));
    }
    case 422:
      return base::Fail(NewRedactionViolation(internal::RedactionViolationFromBody(resp.body)));
    default:
      return base::Fail(base::Errorf("sync upload returned {}: {}", resp.status, base::TrimSpace(resp.body)));
  }
}

base::Result<syncmodel::Snapshot> Client::SessionSnapshot(const base::Context& ctx,
                                                          std::string_view session_id) const {
  if (base::TrimSpace(Endpoint).empty()) return base::Fail(base::NewError("sync endpoint is required"));
  std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  http::Request req = TRY(NewRequest(*this, "GET", "/v1/sync/sessions/" + http::PathSegmentEscape(id)));

  http::Response resp = TRY(Send(*this, ctx, req));
  if (resp.status != 200)
    return base::Fail(base::Errorf("sync session snapshot returned {}: {}", resp.status,
                                   base::TrimSpace(Cut(resp.body))));
  syncmodel::Snapshot snapshot;
  TRY(DecodeFirstValue(resp.body, snapshot));
  return snapshot;
}

}  // namespace strovia::syncclient
