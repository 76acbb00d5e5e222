#include "core/syncclient/client.h"

#include <functional>
#include <tuple>

#include "core/base/http/escape.h"
#include "core/base/json/record.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"
#include "core/syncclient/snapshot_stream.h"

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

// The token goes only to https, or to plain http on this machine.
base::Error FaultError(const cloudcall::Fault& f) {
  switch (f.Kind) {
    case cloudcall::Failure::kEndpointBlank:
      return base::NewError("sync endpoint is required");
    case cloudcall::Failure::kEndpointInsecure:
      return base::WrapMessage("sync endpoint must use https (plain http only on a loopback host)", f.Cause);
    default:
      return f.Cause;
  }
}

// Both calls: JSON both ways, the token trimmed, redirects never followed.
cloudcall::Policy SyncPolicy(int64_t max_reply_bytes,
                             std::function<base::Status(const cloudcall::Call&, const http::Response&)> status) {
  return cloudcall::Policy{
      .Endpoint = cloudcall::EndpointRule::kCloudAPI,
      .Token = cloudcall::TokenRule::kTrimmedWhenSet,
      .Accept = true,
      .ContentTypeAlways = true,
      .MaxReplyBytes = max_reply_bytes,
      .DefaultTimeout = kDefaultTimeout,
      .Status = std::move(status),
      .Error = FaultError,
  };
}

std::string_view Cut(std::string_view body) {
  return body.size() > static_cast<size_t>(kMaxReplyBytes) ? body.substr(0, kMaxReplyBytes) : body;
}

// Only a 202 accepts a batch; the cloud's other two answers are typed.
base::Status BatchStatus(const cloudcall::Call&, const http::Response& resp) {
  switch (resp.status) {
    case 202:
      return base::Ok();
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

base::Status SnapshotStatus(const cloudcall::Call&, const http::Response& resp) {
  if (resp.status == 200) return base::Ok();
  return base::Fail(
      base::Errorf("sync session snapshot returned {}: {}", resp.status, base::TrimSpace(Cut(resp.body))));
}

const cloudcall::Policy& BatchPolicy() {
  static const cloudcall::Policy policy = SyncPolicy(kMaxReplyBytes, BatchStatus);
  return policy;
}

// The snapshot streams into its decoder, however long; only an error's text
// is cut.
const cloudcall::Policy& SnapshotPolicy() {
  static const cloudcall::Policy policy = SyncPolicy(-1, SnapshotStatus);
  return policy;
}

cloudcall::Target TargetOf(const Client& c) {
  return {.Endpoint = c.Endpoint, .Token = c.Token, .HTTP = c.HTTPClient ? &*c.HTTPClient : nullptr};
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
  http::Response resp = TRY(cloudcall::Send(ctx, BatchPolicy(), TargetOf(*this),
                                            {.Method = "POST",
                                             .Path = "/v1/sync/batches",
                                             .Body = cloudcall::Text(std::move(body)),
                                             .Headers = {{"Idempotency-Key", batch.IdempotencyKey}}}));
  syncmodel::BatchAccepted accepted;
  TRY(json::Unmarshal(resp.body, accepted));
  return accepted;
}

namespace {

// Keeps every record of one page, for callers that need the page whole.
class CollectingSink final : public syncmodel::SnapshotSink {
 public:
  explicit CollectingSink(syncmodel::Snapshot& out) : out_(out) {}
  base::Status Session(syncmodel::SessionRecord&& r) override {
    out_.Sessions.push_back(std::move(r));
    return base::Ok();
  }
  base::Status Message(syncmodel::MessageRecord&& r) override {
    out_.Messages.push_back(std::move(r));
    return base::Ok();
  }
  base::Status Chunk(syncmodel::ChunkRecord&& r) override {
    out_.Chunks.push_back(std::move(r));
    return base::Ok();
  }
  base::Status Finding(syncmodel::RedactionFinding&& r) override {
    out_.RedactionFindings.push_back(std::move(r));
    return base::Ok();
  }

 private:
  syncmodel::Snapshot& out_;
};

// One page into `decoder`; the caller reads the watermark and hasMore off it.
base::Status FetchPage(const base::Context& ctx, const Client& c, std::string_view id, std::string_view after,
                       SnapshotStreamDecoder& decoder) {
  std::string path = "/v1/sync/sessions/" + http::PathSegmentEscape(id);
  if (!after.empty()) path += "?after=" + http::QueryEscape(after);
  // The sink's own error ends the transfer and comes back wrapped by the
  // transport; the decoder's failure is the one to report.
  base::Status decoded = base::Ok();
  struct Guard final : http::BodySink {
    SnapshotStreamDecoder& d;
    base::Status& failed;
    Guard(SnapshotStreamDecoder& d, base::Status& failed) : d(d), failed(failed) {}
    base::Status Write(std::string_view bytes) override {
      base::Status st = d.Write(bytes);
      if (!st) failed = st;
      return st;
    }
  } guard(decoder, decoded);
  auto resp = cloudcall::Send(ctx, SnapshotPolicy(), TargetOf(c), {.Path = std::move(path), .Sink = &guard});
  if (!decoded) return decoded;
  if (!resp) return base::Fail(resp.error());
  return decoder.Finish();
}

}  // namespace

base::Result<syncmodel::Snapshot> Client::SessionSnapshot(const base::Context& ctx,
                                                          std::string_view session_id) const {
  if (base::TrimSpace(Endpoint).empty()) return base::Fail(base::NewError("sync endpoint is required"));
  std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  syncmodel::Snapshot snapshot;
  CollectingSink sink(snapshot);
  SnapshotStreamDecoder decoder(sink);
  TRY(FetchPage(ctx, *this, id, "", decoder));
  snapshot.ServerWatermark = decoder.ServerWatermark();
  snapshot.HasMore = decoder.HasMore();
  return snapshot;
}

base::Result<SnapshotPages> Client::StreamSessionSnapshot(const base::Context& ctx, std::string_view session_id,
                                                          syncmodel::SnapshotSink& sink) const {
  if (base::TrimSpace(Endpoint).empty()) return base::Fail(base::NewError("sync endpoint is required"));
  std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  SnapshotPages read;
  std::string after;
  for (;;) {
    SnapshotStreamDecoder decoder(sink);
    TRY(FetchPage(ctx, *this, id, after, decoder));
    ++read.Pages;
    read.Bytes += decoder.BytesRead();
    read.ServerWatermark = decoder.ServerWatermark();
    if (!decoder.HasMore()) return read;
    // Without a new place to go on from, asking again would read the same
    // page for ever.
    if (base::TrimSpace(decoder.ServerWatermark()).empty() || decoder.ServerWatermark() == after) {
      return base::Fail(base::Errorf("session snapshot {} is incomplete: page {} says more follow but names "
                                     "no new watermark to continue from",
                                     base::Quote(id), read.Pages));
    }
    if (read.Pages >= kMaxSnapshotPages) {
      return base::Fail(base::Errorf("session snapshot {} is incomplete: more than {} pages",
                                     base::Quote(id), kMaxSnapshotPages));
    }
    after = decoder.ServerWatermark();
  }
}

}  // namespace strovia::syncclient
