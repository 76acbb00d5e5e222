#include "core/syncclient/client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <tuple>
#include <utility>

#include "core/base/http/escape.h"
#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"
#include "core/syncclient/snapshot_stream.h"

namespace strovia::syncclient {

const base::Error ErrSnapshotTransferGaveUp =
    base::NewSentinel("session snapshot transfer gave up after its retries");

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
  return std::tuple{json::Field{"recordId", &Violation::RecordID},
                    json::Field{"ruleId", &Violation::RuleID},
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
      return base::WrapMessage("sync endpoint must use https (plain http only on a loopback host)",
                               f.Cause);
    default:
      return f.Cause;
  }
}

// Both calls: JSON both ways, the token trimmed, redirects never followed.
cloudcall::Policy SyncPolicy(
    int64_t max_reply_bytes,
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

// The cloud's error reply: {"code","error","message","retryable"}.
struct CloudErrorBody {
  std::string Code;
  std::string Error;
  bool Retryable = false;
};
constexpr auto JsonFields(const CloudErrorBody*) {
  return std::tuple{json::Field{"code", &CloudErrorBody::Code},
                    json::Field{"error", &CloudErrorBody::Error},
                    json::Field{"retryable", &CloudErrorBody::Retryable}};
}

CloudErrorBody DecodeErrorBody(std::string_view body) {
  CloudErrorBody decoded;
  // A body that is not the cloud's error record names no code.
  (void)cloudcall::DecodeFirstValue(body, decoded);
  return decoded;
}

// A code fit to print: a plain word of at most 64 letters, digits, "_",
// "." or "-"; anything else is none.
std::string PlainCode(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.size() > 64) return "";
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
    if (!plain) return "";
  }
  return std::string(text);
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
      return base::Fail(
          base::Errorf("sync upload returned {}: {}", resp.status, base::TrimSpace(resp.body)));
  }
}

// "sync session snapshot returned <status>: <what>": the cloud's error code
// when its reply is the cloud's error record (never the record itself),
// else the reply's text.
base::Error SnapshotRefusal(int status, std::string_view body) {
  const CloudErrorBody decoded = DecodeErrorBody(body);
  std::string what = PlainCode(decoded.Code);
  if (what.empty()) what = PlainCode(decoded.Error);
  const std::string_view trimmed = base::TrimSpace(body);
  const SnapshotRefused refused{.Status = status};
  if (what.empty() && trimmed.starts_with('{'))
    return base::WithPayload(fmt::format("sync session snapshot returned {}", status), refused);
  if (what.empty()) what = std::string(Cut(trimmed));
  return base::WithPayload(fmt::format("sync session snapshot returned {}: {}", status, what),
                           refused);
}

base::Status SnapshotStatus(const cloudcall::Call&, const http::Response& resp) {
  if (resp.status == 200) return base::Ok();
  return base::Fail(SnapshotRefusal(resp.status, resp.body));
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
  return {
      .Endpoint = c.Endpoint, .Token = c.Token, .HTTP = c.HTTPClient ? &*c.HTTPClient : nullptr};
}

}  // namespace

base::Error NewWatermarkConflict(std::string server_watermark) {
  std::string text = "watermark conflict: server watermark " + server_watermark;
  return base::WithPayload(std::move(text), WatermarkConflict{std::move(server_watermark)});
}

base::Error NewRedactionViolation(std::vector<std::string> reasons) {
  std::string text =
      reasons.empty() ? "redaction violation" : "redaction violation: " + base::Join(reasons, "; ");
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

base::Result<syncmodel::BatchAccepted> Client::UploadBatch(
    const base::Context& ctx, const syncmodel::BatchRequest& batch) const {
  if (base::TrimSpace(Endpoint).empty())
    return base::Fail(base::NewError("sync endpoint is required"));
  std::string body = TRY(json::Marshal(batch));
  http::Response resp =
      TRY(cloudcall::Send(ctx, BatchPolicy(), TargetOf(*this),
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

// Hands a reply's head and body to `inner`, and keeps the first error the
// inner sink gave: the transport returns it wrapped, and it, not the
// transport's wording, is the failure to report.
class GuardedSink final : public http::BodySink {
 public:
  explicit GuardedSink(http::BodySink& inner) : inner_(inner) {}
  base::Status Begin(const http::Response& head) override { return Keep(inner_.Begin(head)); }
  base::Status Write(std::string_view bytes) override { return Keep(inner_.Write(bytes)); }
  const base::Status& failed() const { return failed_; }

 private:
  base::Status Keep(base::Status st) {
    if (!st && failed_) failed_ = st;
    return st;
  }
  http::BodySink& inner_;
  base::Status failed_ = base::Ok();
};

// The snapshot's one request; a 200 reply's body goes to `body` as it
// arrives.
base::Status FetchSnapshot(const base::Context& ctx, const Client& c, std::string_view id,
                           http::BodySink& body) {
  GuardedSink guard(body);
  auto resp =
      cloudcall::Send(ctx, SnapshotPolicy(), TargetOf(c),
                      {.Path = "/v1/sync/sessions/" + http::PathSegmentEscape(id), .Sink = &guard});
  if (!guard.failed()) return guard.failed();
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

// Where a staged reply goes: the file, from its start for a whole reply, or
// after the bytes already there for a 206 that continues them. The entity
// tag of the whole reply lets a later request ask for the rest of that same
// reply only ("If-Range"); a server that has a newer one sends it whole.
class StagingFile final : public http::BodySink {
 public:
  explicit StagingFile(int fd) : fd_(fd) {}

  int64_t written() const { return written_; }

  // The headers that ask for the rest, or none when nothing can be resumed.
  std::vector<http::Header> ResumeHeaders() const {
    if (written_ == 0 || etag_.empty()) return {};
    return {{"Range", fmt::format("bytes={}-", written_)}, {"If-Range", etag_}};
  }

  base::Status Begin(const http::Response& head) override {
    if (head.status == 206) {
      // Only the rest of the very reply begun is joined to it: the part
      // asked for, under the same strong tag. Anything else (a part from
      // elsewhere, or a server that ignored If-Range and sent a part of a
      // newer reply) would splice two replies; it is put aside and the
      // reply asked for whole.
      const std::string_view tag = base::TrimSpace(head.HeaderValue("ETag"));
      if (written_ > 0 && !etag_.empty() && tag == etag_ && head.RangeStartsAt(written_))
        return SeekTo(written_);
      written_ = 0;
      etag_.clear();
      restart_ = true;
      return base::Fail(
          base::NewError("session snapshot reply is not the part that was asked for"));
    }
    // A whole reply (the server ignored the range, or has a newer one).
    if (::ftruncate(fd_, 0) != 0)
      return base::Fail(base::Wrap(base::ErrnoError("truncate", "staged session snapshot", errno),
                                   "stage session snapshot"));
    written_ = 0;
    // Only a strong tag names the bytes exactly.
    const std::string_view tag = base::TrimSpace(head.HeaderValue("ETag"));
    etag_ = tag.starts_with('"') ? std::string(tag) : std::string();
    return SeekTo(0);
  }

  // Whether the last reply was a part that cannot be joined, so that the
  // next request asks for the whole reply.
  bool TakeRestart() { return std::exchange(restart_, false); }

  base::Status Write(std::string_view bytes) override {
    if (auto st = base::WriteAll(fd_, bytes, "staged session snapshot"); !st)
      return base::Fail(base::Wrap(st.error(), "stage session snapshot"));
    written_ += static_cast<int64_t>(bytes.size());
    return base::Ok();
  }

 private:
  base::Status SeekTo(int64_t at) {
    if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0)
      return base::Fail(base::Wrap(base::ErrnoError("seek", "staged session snapshot", errno),
                                   "stage session snapshot"));
    return base::Ok();
  }

  int fd_;
  int64_t written_ = 0;
  std::string etag_;
  bool restart_ = false;
};

// One request of a staged snapshot, and whether a new request may get past
// its failure: the transfer broke (no reply, a dropped connection, a stall),
// the server failed (5xx) or asked for a later try (a retryable 429), or a
// part came that cannot be joined. Another refusal, a local file that
// cannot be written and the caller's cancellation are final.
struct SnapshotAttempt {
  base::Status status = base::Ok();
  bool transient = false;
};

SnapshotAttempt FetchSnapshotOnce(const base::Context& ctx, const Client& c, std::string_view id,
                                  StagingFile& file) {
  std::optional<cloudcall::Failure> fault;
  // No total limit: a slow link that keeps moving bytes is given the time it
  // needs, and the stall rule ends one that moves nothing. Every status
  // comes back, to be told apart below.
  cloudcall::Policy policy =
      SyncPolicy(-1, [](const cloudcall::Call&, const http::Response&) { return base::Ok(); });
  policy.DefaultTimeout = 0;
  policy.Error = [&fault](const cloudcall::Fault& f) {
    fault = f.Kind;
    return FaultError(f);
  };
  const std::optional<http::Client> stall_bound =
      c.HTTPClient ? c.HTTPClient
                   : http::Client({.low_speed_limit = cloudcall::kLowSpeedLimit,
                                   .low_speed_time = cloudcall::StallTimeFromEnv()});
  const cloudcall::Target target{.Endpoint = c.Endpoint, .Token = c.Token, .HTTP = &*stall_bound};
  GuardedSink guard(file);
  auto resp = cloudcall::Send(ctx, policy, target,
                              {.Path = "/v1/sync/sessions/" + http::PathSegmentEscape(id),
                               .Headers = file.ResumeHeaders(),
                               .Sink = &guard});
  // A part that cannot be joined is no refusal: the next request asks
  // for the whole reply.
  if (!guard.failed()) return {guard.failed(), file.TakeRestart()};
  if (!resp) {
    const bool broke =
        fault == cloudcall::Failure::kTransport || fault == cloudcall::Failure::kBodyRead;
    return {base::Fail(resp.error()), broke && ctx.Err().has_value()};
  }
  if (resp->status == 200 || resp->status == 206) return {};
  // A 429 the cloud marks retryable asks for a later try, as a 5xx does.
  const CloudErrorBody refusal = DecodeErrorBody(resp->body);
  return {base::Fail(SnapshotRefusal(resp->status, resp->body)),
          resp->status >= 500 || (resp->status == 429 && refusal.Retryable)};
}

// Counts nothing and keeps nothing: the first reading of a staged reply
// only checks that it decodes and whether it is whole.
struct DiscardingSink final : syncmodel::SnapshotSink {
  base::Status Session(syncmodel::SessionRecord&&) override { return base::Ok(); }
  base::Status Message(syncmodel::MessageRecord&&) override { return base::Ok(); }
  base::Status Chunk(syncmodel::ChunkRecord&&) override { return base::Ok(); }
  base::Status Finding(syncmodel::RedactionFinding&&) override { return base::Ok(); }
};

// Feeds the file from its start into the decoder, then ends it.
base::Status DecodeFile(int fd, SnapshotStreamDecoder& decoder) {
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::ErrnoError("read", "staged session snapshot", errno),
                                   "stage session snapshot"));
    }
    if (n == 0) break;
    at += n;
    TRY(decoder.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  return decoder.Finish();
}

}  // namespace

base::Result<syncmodel::Snapshot> Client::SessionSnapshot(const base::Context& ctx,
                                                          std::string_view session_id) const {
  if (base::TrimSpace(Endpoint).empty())
    return base::Fail(base::NewError("sync endpoint is required"));
  std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  syncmodel::Snapshot snapshot;
  CollectingSink sink(snapshot);
  SnapshotStreamDecoder decoder(sink);
  TRY(FetchSnapshot(ctx, *this, id, decoder));
  TRY(decoder.Finish());
  snapshot.ServerWatermark = decoder.ServerWatermark();
  snapshot.HasMore = decoder.HasMore();
  return snapshot;
}

base::Result<StagedSnapshot> Client::StageSessionSnapshot(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view dir) const {
  if (base::TrimSpace(Endpoint).empty())
    return base::Fail(base::NewError("sync endpoint is required"));
  std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail(base::NewError("session id is required"));

  // Unnamed from the start: nothing is left behind, whatever ends the run.
  std::string name = base::filepath::Join(dir, ".session-snapshot-XXXXXX");
  base::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid())
    return base::Fail(
        base::Wrap(base::ErrnoError("create", name, errno), "stage session snapshot"));
  (void)::unlink(name.c_str());

  // A transfer that breaks is asked for again, for the rest of the same
  // reply where the cloud can send it; what gives up is the last failure.
  StagingFile file(fd.get());
  cloudcall::Backoff backoff(Attempts, RetryBackoff);
  for (;;) {
    SnapshotAttempt got = FetchSnapshotOnce(ctx, *this, id, file);
    if (got.status) break;
    if (!got.transient) return base::Fail(got.status.error());
    if (!backoff.Next(ctx)) {
      const base::Error& last = got.status.error();
      if (!backoff.Exhausted()) return base::Fail(last);
      return base::Fail(base::JoinMessage(last.message(), last, ErrSnapshotTransferGaveUp));
    }
  }

  DiscardingSink discard;
  SnapshotStreamDecoder decoder(discard);
  TRY(DecodeFile(fd.get(), decoder));
  // The API offers no way to ask for the rest; a part is never handed out
  // as if it were the session.
  if (decoder.HasMore())
    return base::Fail(base::Errorf("session snapshot {} is incomplete", base::Quote(id)));
  return StagedSnapshot(std::move(fd), decoder.ServerWatermark(), file.written());
}

base::Status StagedSnapshot::Replay(syncmodel::SnapshotSink& sink) const {
  SnapshotStreamDecoder decoder(sink);
  return DecodeFile(fd_.get(), decoder);
}

}  // namespace strovia::syncclient
