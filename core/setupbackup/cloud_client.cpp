#include "core/setupbackup/cloud_client.h"

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/http/escape.h"
#include "core/base/http/url.h"
#include "core/base/json/value.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::setupbackup {

const base::Error ErrInvalidCloudEndpoint = base::NewSentinel("invalid Cloud endpoint");
const base::Error ErrInsecureCloudEndpoint =
    base::NewSentinel("insecure Cloud endpoint: https is required except for loopback hosts");
const base::Error ErrCloudRequestUnavailable = base::NewSentinel("setup Cloud request unavailable");
const base::Error ErrMissingUploadOperation = base::NewSentinel("missing upload operation");
const base::Error ErrInvalidUploadOperation = base::NewSentinel("invalid upload operation");
const base::Error ErrUploadUnavailable = base::NewSentinel("setup upload unavailable");
const base::Error ErrInvalidBackupMetadata = base::NewSentinel("invalid backup metadata");
const base::Error ErrInvalidDownloadOperation = base::NewSentinel("invalid download operation");
const base::Error ErrDownloadUnavailable = base::NewSentinel("setup download unavailable");
const base::Error ErrDownloadFailed = base::NewSentinel("setup download failed");
const base::Error ErrChecksumMismatch = base::NewSentinel("setup backup checksum mismatch");
const base::Error ErrAgentMismatch = base::NewSentinel("setup agent mismatch");

namespace {

constexpr base::Duration kDefaultTimeout = 15 * base::kMinute;

struct CreateBody {
  std::string Agent;
  int64_t ByteLength = 0;
  std::string Checksum;
  bool ConsentOriginalBytes = true;
};
constexpr auto JsonFields(const CreateBody*) {
  return std::tuple{json::Field{"agent", &CreateBody::Agent},
                    json::Field{"byteLength", &CreateBody::ByteLength},
                    json::Field{"checksum", &CreateBody::Checksum},
                    json::Field{"consentOriginalBytes", &CreateBody::ConsentOriginalBytes}};
}

struct CompleteBody {
  std::vector<PartReceipt> Parts;
};
constexpr auto JsonFields(const CompleteBody*) {
  return std::tuple{json::Field{"parts", &CompleteBody::Parts}};
}

struct ListReply {
  std::vector<Record> Backups;
};
constexpr auto JsonFields(const ListReply*) {
  return std::tuple{json::Field{"backups", &ListReply::Backups}};
}

// Whether a signed URL's bytes may be sent there or taken from it: https,
// or plain http that stays on this machine.
bool SecureURL(std::string_view url) {
  auto parsed = http::ParseURL(url);
  return parsed && !parsed->Host.empty() && http::ValidControlEndpoint(*parsed);
}

http::Client HTTPOf(const Client& c) {
  return c.HTTP ? *c.HTTP : http::Client(http::ClientOptions{.timeout = kDefaultTimeout});
}

// The plain transfer to or from a signed URL: only the plan's required
// headers, never the token. Refusals before sending give `invalid`.
base::Result<http::Request> SignedRequest(std::string method, const SignedOperation& op,
                                          const base::Error& invalid) {
  http::Request req{.method = std::move(method), .url = op.URL};
  if (!http::ValidateRequest(req) || !SecureURL(op.URL)) return base::Fail(invalid);
  for (const auto& [name, value] : op.RequiredHeaders)
    req.headers.push_back({http::CanonicalHeaderKey(name), value});
  if (!http::ValidateRequest(req)) return base::Fail(invalid);
  return req;
}

// Control-plane calls: the bearer token (always sent), JSON both ways, a 2xx
// reply read from at most 1 MiB.
const cloudcall::Policy& ControlPolicy() {
  static const cloudcall::Policy policy{
      .Endpoint = cloudcall::EndpointRule::kCloudAPI,
      .Token = cloudcall::TokenRule::kAlways,
      .ContentTypeAlways = true,
      .MaxReplyBytes = kMaxControlReplyBytes,
      .DefaultTimeout = kDefaultTimeout,
      .Status = [](const cloudcall::Call&, const http::Response& r) -> base::Status {
        if (r.status >= 200 && r.status <= 299) return base::Ok();
        return base::Fail(base::Errorf("setup Cloud request failed ({})", r.status));
      },
      .Error = [](const cloudcall::Fault& f) -> base::Error {
        switch (f.Kind) {
          case cloudcall::Failure::kEndpointBlank:
          case cloudcall::Failure::kEndpointInvalid:
            return ErrInvalidCloudEndpoint;
          case cloudcall::Failure::kEndpointInsecure:
            return base::JoinMessage(ErrInsecureCloudEndpoint.message(), ErrInsecureCloudEndpoint,
                                     f.Cause);
          case cloudcall::Failure::kEncode:
          case cloudcall::Failure::kBodyRead:
            // A reply whose body could not be read is the decoder's failure.
            return f.Cause;
          case cloudcall::Failure::kRequestInvalid:
          case cloudcall::Failure::kTransport:
            break;
        }
        return base::JoinMessage(ErrCloudRequestUnavailable.message(), ErrCloudRequestUnavailable,
                                 f.Cause);
      },
  };
  return policy;
}

// One control-plane call, the reply's JSON decoded into `reply`.
template <typename Reply>
base::Status Call(const Client& c, const base::Context& ctx, std::string_view method,
                  std::string_view path, const std::optional<std::string>& body, Reply& reply) {
  cloudcall::Call call{.Method = std::string(method), .Path = std::string(path)};
  if (body) call.Body = cloudcall::Text(*body);
  const cloudcall::Target target{
      .Endpoint = c.Endpoint, .Token = c.Token, .HTTP = c.HTTP ? &*c.HTTP : nullptr};
  http::Response resp = TRY(cloudcall::Send(ctx, ControlPolicy(), target, call));
  // A reply cut at the limit is incomplete JSON and fails here.
  json::Document doc = TRY(json::Parse(resp.body));
  return json::DecodeValue(doc.root(), reply);
}

template <typename Reply, typename Body>
base::Status CallWith(const Client& c, const base::Context& ctx, std::string_view method,
                      std::string_view path, const Body& body, Reply& reply) {
  std::string encoded = TRY(json::Marshal(body));
  return Call(c, ctx, method, path, std::optional<std::string>(std::move(encoded)), reply);
}

}  // namespace

base::Result<std::vector<Record>> Client::List(const base::Context& ctx,
                                               std::string_view machine_id) const {
  ListReply reply;
  TRY(Call(*this, ctx, "GET", "/v1/setup-backups?machineId=" + http::QueryEscape(machine_id),
           std::nullopt, reply));
  return std::move(reply.Backups);
}

base::Result<Record> Client::Create(const base::Context& ctx,
                                    const setupbackup::Bundle& bundle) const {
  std::string encoded = TRY(Encode(bundle));
  const std::string checksum = Hash(encoded);
  const auto size = static_cast<int64_t>(encoded.size());

  Plan plan;
  TRY(CallWith(*this, ctx, "POST", "/v1/setup-backups",
               CreateBody{.Agent = bundle.Agent, .ByteLength = size, .Checksum = checksum}, plan));
  if (!plan.Operation) return base::Fail(ErrMissingUploadOperation);

  http::Request put = TRY(SignedRequest("PUT", *plan.Operation, ErrInvalidUploadOperation));
  put.body = std::move(encoded);
  put.max_response_bytes = 0;  // only the status and the ETag matter
  auto resp = HTTPOf(*this).Do(ctx, put);
  if (!resp)
    return base::Fail(
        base::JoinMessage(ErrUploadUnavailable.message(), ErrUploadUnavailable, resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return base::Fail(base::Errorf("setup upload failed ({})", resp->status));

  CompleteBody complete{.Parts = {PartReceipt{.PartNumber = 1,
                                              .ETag = std::string(resp->HeaderValue("ETag")),
                                              .Checksum = checksum,
                                              .Size = size}}};
  Record done;
  TRY(CallWith(
      *this, ctx, "POST",
      fmt::format("/v1/setup-backups/{}/complete", http::PathSegmentEscape(plan.Backup.ID)),
      complete, done));
  return done;
}

base::Result<Downloaded> Client::Download(const base::Context& ctx,
                                          std::string_view backup_id) const {
  Plan plan;
  TRY(Call(*this, ctx, "GET",
           fmt::format("/v1/setup-backups/{}/download", http::PathSegmentEscape(backup_id)),
           std::nullopt, plan));
  const int64_t want = plan.Backup.ByteLength;
  if (!plan.Operation || want < 1 || want > kMaxBundleBytes)
    return base::Fail(ErrInvalidBackupMetadata);

  http::Request get = TRY(SignedRequest("GET", *plan.Operation, ErrInvalidDownloadOperation));
  // One byte past the recorded size is enough to tell a longer body.
  get.max_response_bytes = want + 1;
  auto resp = HTTPOf(*this).Do(ctx, get);
  if (!resp) {
    if (base::Is(resp.error(), http::ErrBodyRead)) return base::Fail(resp.error());
    return base::Fail(
        base::JoinMessage(ErrDownloadUnavailable.message(), ErrDownloadUnavailable, resp.error()));
  }
  if (resp->status != 200) return base::Fail(ErrDownloadFailed);
  if (static_cast<int64_t>(resp->body.size()) != want || Hash(resp->body) != plan.Backup.Checksum)
    return base::Fail(ErrChecksumMismatch);

  setupbackup::Bundle bundle = TRY(Decode(resp->body));
  if (bundle.Agent != plan.Backup.Agent) return base::Fail(ErrAgentMismatch);
  return Downloaded{.Bundle = std::move(bundle), .Backup = std::move(plan.Backup)};
}

}  // namespace strovia::setupbackup
