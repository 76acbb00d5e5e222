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
#include "core/base/http/http.h"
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

base::Error NewWatermarkConflict(std::string server_watermark);
base::Error NewRedactionViolation(std::vector<std::string> reasons);

// What StreamSessionSnapshot read.
struct SnapshotPages {
  std::string ServerWatermark{};  // the last page's
  int Pages = 0;
  int64_t Bytes = 0;
};

inline constexpr int kMaxSnapshotPages = 100000;

struct Client {
  std::string Endpoint{};  // base URL of the cloud API; trailing "/" tolerated
  std::string Token{};     // bearer token, sent trimmed; blank sends none
  // Absent means a default client limited to 30 s per request. Redirects
  // are never followed by this tree's HTTP client.
  std::optional<http::Client> HTTPClient{};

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
  // returned <status>: <body>". One page: HasMore is the reply's.
  base::Result<syncmodel::Snapshot> SessionSnapshot(const base::Context& ctx,
                                                    std::string_view session_id) const;

  // Every page of the session's snapshot, each record handed to `sink` as it
  // is decoded, so memory does not grow with the session. The first page is
  // SessionSnapshot's request; while a page says hasMore, the next is asked
  // for with the query "after" set to that page's server watermark. Fails,
  // besides SessionSnapshot's errors and the sink's, with "session snapshot
  // %q is incomplete: <why>" when a page says more follow but names no new
  // watermark to continue from, or after kMaxSnapshotPages pages. On success:
  // the last page's watermark, the pages and bytes read.
  base::Result<SnapshotPages> StreamSessionSnapshot(const base::Context& ctx, std::string_view session_id,
                                                    syncmodel::SnapshotSink& sink) const;
};

namespace internal {

// The reasons of a 422 body, in the order of its violations; a body that
// does not decode gives none.
std::vector<std::string> RedactionViolationFromBody(std::string_view body);

}  // namespace internal

}  // namespace strovia::syncclient
