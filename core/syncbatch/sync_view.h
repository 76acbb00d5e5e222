// The canonical sync view: every syncable session with its messages, chunks
// and findings as redacted wire records, read by streaming rows, and its
// fingerprint. Internal to the sync batches.
//
// The view's JSON form is {"sessions":[...],"messages":[...],"chunks":[...],
// "redactionFindings":[...]}; its watermark is "local:v3:sha256=" followed by
// the hex SHA-256 of "strovia-sync-view-v2", one zero byte and those JSON
// bytes. SyncWatermarkHasher computes it record by record, so the view never
// has to be held in memory or written out as one text to be fingerprinted.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/sha256.h"
#include "core/store/tables/internal.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::sqlite::internal {

// Receives the view's records in the order of its JSON form: every session
// record, then every message record, every chunk record, every finding.
class SyncViewSink {
 public:
  virtual ~SyncViewSink() = default;
  virtual base::Status Session(syncmodel::SessionRecord&& r) = 0;
  virtual base::Status Message(syncmodel::MessageRecord&& r) = 0;
  virtual base::Status Chunk(syncmodel::ChunkRecord&& r) = 0;
  virtual base::Status Finding(syncmodel::RedactionFinding&& r) = 0;
};

// Streams the view of every session that is neither in `excluded` nor
// restored from cloud records (metadata "restore_classification" not empty),
// by session id; within a session, messages by seq then id, chunks by first
// message, last message, id (at most 1,000,000), findings newest first then
// id. Free texts pass through the standard scanner's redaction. The reads
// share one snapshot of the archive. The first failure (a read, a stored word
// that does not parse, the sink) ends the stream and is returned as it is.
base::Status StreamCanonicalSyncView(Conn& conn, const std::set<std::string>& excluded,
                                     SyncViewSink& sink);

// The watermark of the records fed to it, which must come in view order
// (sessions, messages, chunks, findings). Failures: "encode canonical sync
// fingerprint: %w".
class SyncWatermarkHasher final : public SyncViewSink {
 public:
  SyncWatermarkHasher();
  base::Status Session(syncmodel::SessionRecord&& r) override { return Add(0, r); }
  base::Status Message(syncmodel::MessageRecord&& r) override { return Add(1, r); }
  base::Status Chunk(syncmodel::ChunkRecord&& r) override { return Add(2, r); }
  base::Status Finding(syncmodel::RedactionFinding&& r) override { return Add(3, r); }
  template <typename R>
  base::Status Add(int section, const R& record);

  // "local:v3:sha256=<64 lower-case hex>". Call once, after the last record.
  std::string Finish();

  int64_t sessions() const { return counts_[0]; }
  int64_t messages() const { return counts_[1]; }
  int64_t chunks() const { return counts_[2]; }
  int64_t findings() const { return counts_[3]; }

 private:
  void EnterSection(int section);
  base::Sha256Hasher hash_;
  std::string scratch_;
  int section_ = -1;
  int64_t counts_[4] = {0, 0, 0, 0};
};

// The watermark of a whole view held in memory.
base::Result<std::string> SyncWatermark(const syncmodel::BatchRequest& view);

// "sync_" + the first 16 bytes of SHA-256(watermark) in lower-case hex.
std::string SyncBatchID(std::string_view watermark);

// ---- template definition ----

template <typename R>
base::Status SyncWatermarkHasher::Add(int section, const R& record) {
  EnterSection(section);
  scratch_.clear();
  json::Writer w(scratch_);
  json::EncodeValue(w, record);
  if (base::Status st = w.Finish(); !st) {
    return base::Fail(base::Wrap(st.error(), "encode canonical sync fingerprint"));
  }
  if (counts_[section] > 0) hash_.Write(",", 1);
  hash_.Write(scratch_);
  ++counts_[section];
  return base::Ok();
}

}  // namespace strovia::sqlite::internal
