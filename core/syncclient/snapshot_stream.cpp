// The snapshot reply read as a stream: a small state machine over the top
// object, which keeps the bytes of one record at a time and decodes it with
// the records' own JSON rules.
#include "core/syncclient/snapshot_stream.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace strovia::syncclient {

namespace {

// The four blanks JSON allows between tokens; inside a capture they also end a bare value.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Keys are not counted against max_record_bytes_, so they need a bound of their own. It applies to
// the raw bytes, escapes included.
constexpr size_t kMaxKeyBytes = 4096;

template <typename T>
base::Status DecodeRecord(const std::string& text, T& out) {
  if (auto st = json::Unmarshal(text, out); !st)
    return base::Fail(base::Wrap(st.error(), "decode session snapshot"));
  return base::Ok();
}

}  // namespace

base::Status SnapshotStreamDecoder::Fail(std::string_view what) const {
  return base::Fail(base::Errorf("decode session snapshot: {}", what));
}

// Takes the reply in pieces cut anywhere, even inside a string or an escape, because all progress
// sits in members. The first error ends the call with the rest of the bytes unread.
base::Status SnapshotStreamDecoder::Write(std::string_view bytes) {
  bytes_read_ += static_cast<int64_t>(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Most of a reply is the text inside strings: copy it in one go.
    if (state_ == State::kCapture && in_string_ && !escape_) {
      size_t end = i;
      while (end < bytes.size() && bytes[end] != '"' && bytes[end] != '\\') ++end;
      if (end > i) {
        // Counted before it is copied, so a run past the limit is never appended. A skipped value
        // counts too, though its bytes are not kept.
        captured_ += static_cast<int64_t>(end - i);
        if (captured_ > max_record_bytes_)
          return base::Fail(
              base::Errorf("session snapshot record exceeds {} bytes", max_record_bytes_));
        if (target_ != Target::kSkip) buf_.append(bytes.substr(i, end - i));
        i = end;
        continue;
      }
    }
    bool consumed = true;
    TRY(Byte(bytes[i], consumed));
    if (consumed) ++i;
  }
  return base::Ok();
}

// To be called after the last Write: a reply cut to {"sessions":[ has no wrong byte, so only this
// check finds that the top object was not closed.
base::Status SnapshotStreamDecoder::Finish() {
  if (state_ != State::kDone) return Fail("unexpected end of JSON input");
  return base::Ok();
}

base::Status SnapshotStreamDecoder::Byte(char c, bool& consumed) {
  consumed = true;
  // Captures and key text are handled before blanks are dropped, since a blank inside a string is
  // data. After kDone everything is accepted and ignored.
  if (state_ == State::kCapture) return CaptureByte(c, consumed);
  if (state_ == State::kDone) return base::Ok();
  if (state_ == State::kKeyText) {
    if (key_.size() >= kMaxKeyBytes) return Fail("key too long");
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      std::string key;
      if (!json::Unmarshal("\"" + key_ + "\"", key)) return Fail("invalid key");
      key_ = std::move(key);
      state_ = State::kColon;
      return base::Ok();
    }
    key_.push_back(c);
    return base::Ok();
  }
  if (IsSpace(c)) return base::Ok();
  switch (state_) {
    case State::kStart:
      if (c != '{') return Fail("not a JSON object");
      state_ = State::kKeyOrEnd;
      return base::Ok();
    case State::kKeyOrEnd:
    case State::kKey:
      // Only kKeyOrEnd, right after the opening brace, allows a closing one. After a comma the
      // state is kKey, so {"a":1,} fails.
      if (c == '}' && state_ == State::kKeyOrEnd) {
        state_ = State::kDone;
        return base::Ok();
      }
      if (c != '"') return Fail("syntax error: a key was expected");
      key_.clear();
      escape_ = false;
      state_ = State::kKeyText;
      return base::Ok();
    case State::kColon:
      if (c != ':') return Fail("syntax error: a colon was expected");
      if (base::EqualFold(key_, "sessions"))
        target_ = Target::kSessions;
      else if (base::EqualFold(key_, "messages"))
        target_ = Target::kMessages;
      else if (base::EqualFold(key_, "chunks"))
        target_ = Target::kChunks;
      else if (base::EqualFold(key_, "redactionFindings"))
        target_ = Target::kFindings;
      else if (base::EqualFold(key_, "serverWatermark"))
        target_ = Target::kWatermark;
      else if (base::EqualFold(key_, "hasMore"))
        target_ = Target::kHasMore;
      else
        target_ = Target::kSkip;
      state_ = State::kValue;
      return base::Ok();
    case State::kValue:
      in_list_ = false;
      if (target_ == Target::kSessions || target_ == Target::kMessages ||
          target_ == Target::kChunks || target_ == Target::kFindings) {
        // Anything but "[" under a list key is captured whole, and EndCapture then accepts null
        // alone.
        if (c == '[') {
          state_ = State::kElementOrEnd;
          return base::Ok();
        }
      }
      return BeginCapture(c);
    case State::kElementOrEnd:
      // "]" is taken here only right after "["; after a comma it reaches CaptureByte, which
      // refuses it at depth 0.
      if (c == ']') {
        state_ = State::kAfterValue;
        return base::Ok();
      }
      [[fallthrough]];
    case State::kElement:
      in_list_ = true;
      return BeginCapture(c);
    case State::kAfterElement:
      if (c == ',')
        state_ = State::kElement;
      else if (c == ']')
        state_ = State::kAfterValue;
      else
        return Fail("syntax error: \",\" or \"]\" was expected");
      return base::Ok();
    case State::kAfterValue:
      if (c == ',')
        state_ = State::kKey;
      else if (c == '}')
        state_ = State::kDone;
      else
        return Fail("syntax error: \",\" or \"}\" was expected");
      return base::Ok();
    default:
      return Fail("syntax error");
  }
}

// Expects target_ and in_list_ to be set. The consumed flag is dropped because CaptureByte hands a
// byte back only when bare_ is set, and it was just cleared.
base::Status SnapshotStreamDecoder::BeginCapture(char c) {
  buf_.clear();
  depth_ = 0;
  in_string_ = escape_ = bare_ = false;
  captured_ = 0;
  state_ = State::kCapture;
  bool consumed = true;
  return CaptureByte(c, consumed);
}

base::Status SnapshotStreamDecoder::Keep(char c) {
  if (++captured_ > max_record_bytes_)
    return base::Fail(base::Errorf("session snapshot record exceeds {} bytes", max_record_bytes_));
  if (target_ != Target::kSkip) buf_.push_back(c);
  return base::Ok();
}

base::Status SnapshotStreamDecoder::CaptureByte(char c, bool& consumed) {
  consumed = true;
  if (bare_) {
    // A number, true or null has no closing mark of its own, so the byte after it ends it and
    // belongs to the surroundings. In {"hasMore":true} the "}" ends the capture with "true" and is
    // handed back; Byte then sees it in kAfterValue and reaches kDone.
    if (IsSpace(c) || c == ',' || c == ']' || c == '}') {
      consumed = false;
      return EndCapture();
    }
    return Keep(c);
  }
  if (in_string_) {
    TRY(Keep(c));
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (depth_ == 0) return EndCapture();
    }
    return base::Ok();
  }
  if (c == '"') {
    in_string_ = true;
    return Keep(c);
  }
  if (c == '{' || c == '[') {
    ++depth_;
    return Keep(c);
  }
  if (c == '}' || c == ']') {
    if (depth_ == 0) return Fail("syntax error: a value was expected");
    TRY(Keep(c));
    // For {"a":[1]} depth_ goes 1, 2, 1, 0, and the capture ends at the last brace.
    if (--depth_ == 0) return EndCapture();
    return base::Ok();
  }
  if (depth_ == 0) {
    if (c == ',' || c == ':') return Fail("syntax error: a value was expected");
    bare_ = true;
  }
  return Keep(c);
}

base::Status SnapshotStreamDecoder::EndCapture() {
  const Target target = target_;
  state_ = in_list_ ? State::kAfterElement : State::kAfterValue;
  // Outside a list the buffer holds a whole top-level value. null counts as an absent field: no
  // records, and the watermark and hasMore keep what they had.
  if (!in_list_) {
    switch (target) {
      case Target::kSessions:
      case Target::kMessages:
      case Target::kChunks:
      case Target::kFindings:
        if (buf_ != "null") return Fail("a record list is not a list");
        return base::Ok();
      case Target::kWatermark: {
        if (buf_ == "null") return base::Ok();
        std::string w;
        TRY(DecodeRecord(buf_, w));
        server_watermark_ = std::move(w);
        return base::Ok();
      }
      case Target::kHasMore: {
        if (buf_ == "null") return base::Ok();
        bool more = false;
        TRY(DecodeRecord(buf_, more));
        has_more_ = more;
        return base::Ok();
      }
      default:
        return base::Ok();
    }
  }
  switch (target) {
    case Target::kSessions: {
      syncmodel::SessionRecord r;
      TRY(DecodeRecord(buf_, r));
      // A record goes to the sink as soon as its last byte is read, so a later syntax error comes
      // after records were already delivered. The sink's own error is returned as it is.
      return sink_.Session(std::move(r));
    }
    case Target::kMessages: {
      syncmodel::MessageRecord r;
      TRY(DecodeRecord(buf_, r));
      return sink_.Message(std::move(r));
    }
    case Target::kChunks: {
      syncmodel::ChunkRecord r;
      TRY(DecodeRecord(buf_, r));
      return sink_.Chunk(std::move(r));
    }
    case Target::kFindings: {
      syncmodel::RedactionFinding r;
      TRY(DecodeRecord(buf_, r));
      return sink_.Finding(std::move(r));
    }
    default:
      return base::Ok();
  }
}

}  // namespace strovia::syncclient
