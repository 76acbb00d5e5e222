#include "core/setupbackup/cloud_client.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/http/escape.h"
#include "core/base/http/url.h"
#include "core/base/json/value.h"
#include "core/base/text.h"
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

// A bundle's download has no total limit: a slow link is given the time it
// needs, and one that moves nothing for the user's stall time ends.
http::Client DownloadHTTPOf(const Client& c) {
  return c.HTTP ? *c.HTTP
                : http::Client({.low_speed_limit = cloudcall::kLowSpeedLimit,
                                .low_speed_time = cloudcall::StallTimeFromEnv()});
}

// A control-plane call that the cloud answered with a status outside 2xx.
struct RefusedStatus {
  int Status = 0;
};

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
        return base::Fail(base::WithPayload(
            fmt::format("setup Cloud request failed ({})", r.status), RefusedStatus{r.status}));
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
  const std::string path = "/v1/setup-backups?machineId=" + http::QueryEscape(machine_id);
  const std::optional<std::string> no_body;
  TRY(Call(*this, ctx, "GET", path, no_body, reply));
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

namespace {

// A signed download's bytes, held in memory (a bundle is at most 512 MiB):
// from the start for a whole reply, after the bytes already held for a 206
// that continues them. At most one byte past the recorded size is kept, so a
// longer body shows without being read whole.
class BundleBytes final : public http::BodySink {
 public:
  explicit BundleBytes(int64_t want) : want_(want) {}

  const std::string& bytes() const { return bytes_; }
  int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
  const std::optional<base::Error>& failure() const { return failure_; }

  base::Status Begin(const http::Response& head) override {
    if (head.status == 206) {
      if (!bytes_.empty() && head.RangeStartsAt(size())) return base::Ok();
      return Stop(ErrDownloadFailed);
    }
    bytes_.clear();
    return base::Ok();
  }

  base::Status Write(std::string_view piece) override {
    const auto room = static_cast<size_t>(want_ + 1 - size());
    bytes_.append(piece.substr(0, std::min(room, piece.size())));
    if (size() > want_) return Stop(ErrChecksumMismatch);
    return base::Ok();
  }

 private:
  base::Status Stop(const base::Error& err) {
    failure_ = err;
    return base::Fail(err);
  }

  int64_t want_;
  std::string bytes_;
  std::optional<base::Error> failure_;
};

// What ended one try of a download, and whether another may get past it.
struct DownloadTry {
  base::Status status = base::Ok();
  bool transient = false;  // the transfer broke or the server failed: ask again
  bool refused = false;    // storage refused the signed URL: ask for a new one
};

// Whether a control-plane failure is the transfer's or the server's (no
// reply, a broken reply, a 5xx), which a new request may get past.
bool TransientControlFailure(const base::Context& ctx, const base::Error& err) {
  if (!ctx.Err()) return false;
  if (const auto* refused = base::As<RefusedStatus>(err)) return refused->Status >= 500;
  if (base::Is(err, http::ErrInvalidRequest)) return false;
  return base::Is(err, ErrCloudRequestUnavailable) || base::Is(err, http::ErrBodyRead);
}

// One GET of the signed URL, for the bytes after those already held.
DownloadTry FetchBundle(const base::Context& ctx, const Client& c, const SignedOperation& op,
                        BundleBytes& got) {
  auto get = SignedRequest("GET", op, ErrInvalidDownloadOperation);
  if (!get) return {base::Fail(get.error())};
  if (got.size() > 0) get->headers.push_back({"Range", fmt::format("bytes={}-", got.size())});
  get->body_sink = &got;
  auto resp = DownloadHTTPOf(c).Do(ctx, *get);
  if (got.failure()) return {base::Fail(*got.failure())};
  if (!resp) {
    const bool broke = ctx.Err().has_value() && !base::Is(resp.error(), http::ErrInvalidRequest);
    if (base::Is(resp.error(), http::ErrBodyRead)) return {base::Fail(resp.error()), broke};
    return {base::Fail(base::JoinMessage(ErrDownloadUnavailable.message(), ErrDownloadUnavailable,
                                         resp.error())),
            broke};
  }
  if (resp->status == 200 || resp->status == 206) return {};
  return {base::Fail(ErrDownloadFailed), resp->status >= 500, resp->status == 403};
}

}  // namespace

base::Result<Downloaded> Client::Download(const base::Context& ctx,
                                          std::string_view backup_id) const {
  // A transfer that breaks is asked for again from the first byte that did
  // not arrive; a signed URL that storage refuses (its clock may call it
  // expired early) is replaced by a new plan's. What gives up is the last
  // failure.
  std::optional<Plan> plan;
  std::optional<BundleBytes> got;
  std::optional<Record> held;  // the backup whose bytes `got` holds
  cloudcall::Backoff backoff(Attempts, RetryBackoff);
  for (;;) {
    DownloadTry tried;
    if (!plan) {
      Plan fresh;
      if (auto st =
              Call(*this, ctx, "GET",
                   fmt::format("/v1/setup-backups/{}/download", http::PathSegmentEscape(backup_id)),
                   std::nullopt, fresh);
          !st) {
        tried = {st, TransientControlFailure(ctx, st.error())};
      } else {
        const int64_t want = fresh.Backup.ByteLength;
        if (!fresh.Operation || want < 1 || want > kMaxBundleBytes)
          return base::Fail(ErrInvalidBackupMetadata);
        // Bytes of another object are no start for this one.
        if (!held || held->ByteLength != want || held->Checksum != fresh.Backup.Checksum) {
          got.emplace(want);
          held = fresh.Backup;
        }
        plan = std::move(fresh);
      }
    }
    if (plan && tried.status) tried = FetchBundle(ctx, *this, *plan->Operation, *got);
    if (tried.status) break;
    if (tried.refused) plan.reset();
    if (!(tried.transient || tried.refused) || !backoff.Next(ctx))
      return base::Fail(tried.status.error());
  }

  const std::string& bytes = got->bytes();
  if (got->size() != plan->Backup.ByteLength || Hash(bytes) != plan->Backup.Checksum)
    return base::Fail(ErrChecksumMismatch);
  setupbackup::Bundle bundle = TRY(Decode(bytes));
  if (bundle.Agent != plan->Backup.Agent) return base::Fail(ErrAgentMismatch);
  return Downloaded{.Bundle = std::move(bundle), .Backup = std::move(plan->Backup)};
}

}  // namespace strovia::setupbackup
