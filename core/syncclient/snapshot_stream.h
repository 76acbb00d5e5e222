// Reads one snapshot reply as it arrives, handing every record to a sink as
// soon as its bytes are complete, so that memory stays bounded by the
// largest single record whatever the reply's length.
//
//   syncclient::SnapshotStreamDecoder decoder(sink);
//   TRY(decoder.Write(bytes));   // as often as bytes arrive
//   TRY(decoder.Finish());       // the reply ended
//   decoder.ServerWatermark(); decoder.HasMore();
//
// It reads the first JSON value of the reply, an object, and ignores what
// follows it, as a decoder of one value would. Top-level keys match without
// regard to letter case (a repeated "serverWatermark" or "hasMore": the last
// wins; a repeated list: each is read); unknown keys are skipped without
// being kept. The four record lists ("sessions", "messages",
// "chunks", "redactionFindings") may be null. Each record is decoded with the
// records' own JSON rules (syncmodel.h). Errors: "decode session snapshot:
// <what>" for a reply that is not such an object or ends early (never
// quoting the reply), "session snapshot record exceeds <n> bytes" for one
// record past the limit, or the sink's error as it is.
//
// Thread safety: one decoder reads one reply on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/syncmodel/snapshot_sink.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::syncclient {

// The most bytes one record, or the value of one other top-level key, may
// take in the reply.
inline constexpr int64_t kMaxSnapshotRecordBytes = 64 * 1024 * 1024;

class SnapshotStreamDecoder final : public http::BodySink {
 public:
  // `sink` is not owned and must outlive the decoder.
  explicit SnapshotStreamDecoder(syncmodel::SnapshotSink& sink,
                                 int64_t max_record_bytes = kMaxSnapshotRecordBytes)
      : sink_(sink), max_record_bytes_(max_record_bytes) {}

  base::Status Write(std::string_view bytes) override;
  // The reply ended: fails unless its first value was read whole.
  base::Status Finish();

  const std::string& ServerWatermark() const { return server_watermark_; }
  bool HasMore() const { return has_more_; }
  // Bytes of the reply read so far.
  int64_t BytesRead() const { return bytes_read_; }

 private:
  enum class State {
    kStart,         // before the object
    kKeyOrEnd,      // after "{": a key or "}"
    kKey,           // after ",": a key
    kKeyText,       // inside a key's string
    kColon,         // after a key
    kValue,         // after ":"
    kListOrNull,    // a record list's value begins
    kElementOrEnd,  // after "[": a record or "]"
    kElement,       // after ",": a record
    kAfterElement,  // after a record: "," or "]"
    kCapture,       // inside a value being kept or skipped
    kAfterValue,    // after a member: "," or "}"
    kDone,          // the object ended; the rest is ignored
  };
  enum class Target {
    kNone,
    kSessions,
    kMessages,
    kChunks,
    kFindings,
    kWatermark,
    kHasMore,
    kSkip
  };

  base::Status Byte(char c, bool& consumed);
  base::Status BeginCapture(char c);
  // Feeds one byte to the value being captured; `consumed` false when the
  // byte ended a bare value (a number or literal) and belongs to what follows.
  base::Status CaptureByte(char c, bool& consumed);
  base::Status EndCapture();
  base::Status Keep(char c);
  base::Status Fail(std::string_view what) const;

  syncmodel::SnapshotSink& sink_;
  const int64_t max_record_bytes_;
  State state_ = State::kStart;
  Target target_ = Target::kNone;
  bool in_list_ = false;  // the capture is one record of a list
  std::string key_;
  std::string buf_;  // the value being captured (empty when skipped)
  int depth_ = 0;
  bool in_string_ = false, escape_ = false, bare_ = false;
  int64_t captured_ = 0;
  int64_t bytes_read_ = 0;
  std::string server_watermark_;
  bool has_more_ = false;
};

}  // namespace strovia::syncclient
