// The client of the cloud's normalized-record channel: it posts one batch of
// redacted session records at a time and fetches the cloud's snapshot of one
// session's records.
//
//   syncclient::Client c{.Endpoint = endpoint, .Token = token};
//   auto accepted = c.UploadBatch(ctx, batch);
//   if (const auto* wc = base::As<syncclient::WatermarkConflict>(accepted.error())) ...
//
// It knows nothing of queues, watermarks or redaction: the batch arrives
// whole with its idempotency key, and the caller decides what a conflict or
// a violation means. Errors are plain values: the fixed texts below, the
// server's status with its body, the typed WatermarkConflict and
// RedactionViolation, or the encoding, transport and decoding failure as it
// came. On every error the returned record is empty.
//
// Safety: the bearer token goes only to an https endpoint or to plain http
// on this machine's loopback host; anything else is refused before sending
// ("sync endpoint must use https (plain http only on a loopback host)").
// Errors never hold the token.
//
// Thread-safety: Client holds no mutable state; each call blocks until the
// reply is handled, the time limit passes or the context ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/http/http.h"
#include "core/base/time.h"
#include "core/cloudcall/cloudcall.h"
#include "core/syncmodel/snapshot_sink.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::syncclient {

// A 409 to a batch: the cloud holds a newer watermark (possibly empty when
// the reply did not say). Text: "watermark conflict: server watermark <w>".
struct WatermarkConflict {
  std::string ServerWatermark{};
};

// A 422 to a batch: records that still held secrets. Each reason is the
// record id, the rule id and the action joined by ":". Text: "redaction
// violation: " and the reasons joined by "; ", or "redaction violation".
struct RedactionViolation {
  std::vector<std::string> Reasons{};
};

// What StageSessionSnapshot's failure also unwraps to (its text unchanged)
// when it stopped asking after Attempts transfers that broke or met a 5xx:
// the cloud or the link failed, not the request, so a later run may well
// get through.
extern const base::Error ErrSnapshotTransferGaveUp;

// The payload (base::As) of a session-snapshot reply that was not a 200: the
// cloud answered, with this status.
struct SnapshotRefused {
  int Status = 0;
};

base::Error NewWatermarkConflict(std::string server_watermark);
base::Error NewRedactionViolation(std::vector<std::string> reasons);

// A session snapshot reply held in a private file until it is applied. By
// the time one is handed out the reply was read whole, decoded once, and
// said that nothing more follows; Replay decodes it again for the writer,
// so memory stays bounded by one record however long the session.
class StagedSnapshot {
 public:
  StagedSnapshot(StagedSnapshot&&) noexcept = default;
  StagedSnapshot& operator=(StagedSnapshot&&) noexcept = default;

  const std::string& ServerWatermark() const { return server_watermark_; }
  int64_t Bytes() const { return bytes_; }
  // Hands every record of the reply to `sink`, in the reply's order; the
  // sink's error ends it and is returned as it is.
  base::Status Replay(syncmodel::SnapshotSink& sink) const;

 private:
  friend struct Client;
  StagedSnapshot(base::UniqueFd fd, std::string server_watermark, int64_t bytes)
      : fd_(std::move(fd)), server_watermark_(std::move(server_watermark)), bytes_(bytes) {}
  base::UniqueFd fd_;
  std::string server_watermark_;
  int64_t bytes_ = 0;
};

struct Client {
  std::string Endpoint{};  // base URL of the cloud API; trailing "/" tolerated
  std::string Token{};     // bearer token, sent trimmed; blank sends none
  // Absent means a default client limited to 30 s per request (for
  // StageSessionSnapshot: no total limit, only the user's stall time).
  // Redirects are never followed by this tree's HTTP client.
  std::optional<http::Client> HTTPClient{};
  // How StageSessionSnapshot asks again after a transfer that broke.
  int Attempts = cloudcall::kTransferAttempts;
  base::Duration RetryBackoff = cloudcall::kTransferRetryBackoff;

  // POST /v1/sync/batches with the batch as compact JSON and its idempotency
  // key (sent even when blank). Only a 202 is a success; 409 is a
  // WatermarkConflict, 422 a RedactionViolation, any other status (200 and
  // 201 too) "sync upload returned <status>: <body>". Replies are read up to
  // 4 MiB; a longer 202 body does not decode.
  base::Result<syncmodel::BatchAccepted> UploadBatch(const base::Context& ctx,
                                                     const syncmodel::BatchRequest& batch) const;

  // GET /v1/sync/sessions/{id}, the id trimmed and escaped as one path
  // segment. A 200 reply's first JSON value is the snapshot, decoded as it
  // arrives (snapshot_stream.h); any other status is "sync session snapshot
  // returned <status>: <body>", where a body that is the cloud's error record
  // shows as its code alone ("returned 429: quota_exceeded"; no code, no
  // ": ..."). One page: HasMore is the reply's.
  base::Result<syncmodel::Snapshot> SessionSnapshot(const base::Context& ctx,
                                                    std::string_view session_id) const;

  // SessionSnapshot's request, its reply kept in an unnamed file in `dir`
  // (mode 0600, gone once the StagedSnapshot is) instead of in memory. A
  // slow link is no failure: the transfer has no total limit and ends only
  // when it moves nothing for the stall time (cloudcall::StallTimeFromEnv)
  // unless HTTPClient bounds it otherwise. A transfer that breaks (no reply,
  // a dropped connection, a stall, a 5xx) is asked for again, up to
  // Attempts requests, RetryBackoff before the second and doubled each time;
  // so is a 429 whose body the cloud marks retryable. A reply that came
  // with a strong ETag is asked for from the first byte that did not arrive
  // ("Range" with "If-Range"), and a whole reply in answer starts the file
  // over; a part (206) is joined only when it starts where asked and
  // carries that same tag, else it is put aside and the next request asks
  // for the whole reply. What gives up is the last request's failure,
  // which unwraps to ErrSnapshotTransferGaveUp when every try broke; any
  // other refusal is not retried. The cloud's API has
  // no way to ask for the next page of a snapshot, so a reply that says more
  // follow fails with "session snapshot %q is incomplete" and nothing of it
  // is handed out. Besides SessionSnapshot's errors, a file that cannot be
  // made or written fails with "stage session snapshot: %w".
  base::Result<StagedSnapshot> StageSessionSnapshot(const base::Context& ctx,
                                                    std::string_view session_id,
                                                    std::string_view dir) const;
};

namespace internal {

// The reasons of a 422 body, in the order of its violations; a body that
// does not decode gives none.
std::vector<std::string> RedactionViolationFromBody(std::string_view body);

}  // namespace internal

}  // namespace strovia::syncclient
