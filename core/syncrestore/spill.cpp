// The pull's batches in a file: each a length and the batch's fields in
// their records' declared order, numbers as 8 bytes, texts with their
// length.
#include "core/syncrestore/spill.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/schema/json_schema.h"

namespace strovia::syncrestore::internal {
namespace {

// Append-only encoder over a string the caller owns, which must outlive it. Each Put overload must
// write exactly what In's matching Get reads, since the bytes carry no field names or type tags.
// Numbers go out in the machine's own byte order.
class Out {
 public:
  explicit Out(std::string& buf) : buf_(buf) {}
  void Int(int64_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  // The length goes first, so a text may hold zero bytes: "abc" takes 8 + 3 = 11 bytes, an empty
  // text 8.
  void Text(const std::string& s) {
    Int(static_cast<int64_t>(s.size()));
    buf_.append(s);
  }
  void Put(const std::string& s) { Text(s); }
  void Put(int64_t v) { Int(v); }
  void Put(bool v) { Int(v ? 1 : 0); }
  // The first number flags a zero time. The other three are written even then, so a time always
  // takes 32 bytes and In can read all four before it looks at the flag.
  void Put(const base::Time& t) {
    Int(t.IsZero() ? 1 : 0);
    Int(t.UnixSeconds());
    Int(t.Nanosecond());
    Int(t.Offset());
  }
  void Put(const schema::TextList& list) {
    Int(static_cast<int64_t>(list.size()));
    for (const std::string& s : list) Text(s);
  }
  void Put(const schema::StringMap& map) {
    Int(static_cast<int64_t>(map.size()));
    for (const auto& [k, v] : map) {
      Text(k);
      Text(v);
    }
  }
  void Put(const schema::TextSpan& span) {
    Int(span.Start);
    Int(span.End);
  }
  template <typename T>
  void Record(const T& record) {
    // The comma fold runs left to right over the fields, and In::Record folds over the same tuple,
    // so both sides keep one order.
    std::apply([&](const auto&... f) { (Put(record.*(f.member)), ...); },
               json::Record<T>::fields());
  }
  template <typename T>
  void Records(const std::vector<T>& records) {
    Int(static_cast<int64_t>(records.size()));
    for (const T& r : records) Record(r);
  }

 private:
  std::string& buf_;
};

// Decoder over bytes it does not own; the buffer must outlive it. A failed read clears ok_, which
// nothing sets again, so a caller can decode a whole batch and check once. Values read after a
// failure mean nothing.
class In {
 public:
  explicit In(std::string_view buf) : buf_(buf) {}
  bool ok() const { return ok_; }
  int64_t Int() {
    int64_t v = 0;
    if (buf_.size() < sizeof v) {
      ok_ = false;
      return 0;
    }
    std::memcpy(&v, buf_.data(), sizeof v);
    buf_.remove_prefix(sizeof v);
    return v;
  }
  std::string Text() {
    const int64_t n = Int();
    // The sign is tested before the cast, as a negative length would turn into a huge unsigned
    // one. Checking against the bytes left also comes before any allocation.
    if (n < 0 || static_cast<uint64_t>(n) > buf_.size()) {
      ok_ = false;
      return {};
    }
    std::string s(buf_.substr(0, static_cast<size_t>(n)));
    buf_.remove_prefix(static_cast<size_t>(n));
    return s;
  }
  void Get(std::string& s) { s = Text(); }
  void Get(int64_t& v) { v = Int(); }
  void Get(bool& v) { v = Int() != 0; }
  void Get(base::Time& t) {
    const bool zero = Int() != 0;
    const int64_t sec = Int();
    const int64_t nsec = Int();
    const int64_t offset = Int();
    t = zero ? base::Time() : base::Time::Unix(sec, nsec).WithOffset(static_cast<int32_t>(offset));
  }
  void Get(schema::TextList& list) {
    const int64_t n = Int();
    list.clear();
    // Testing ok_ on each round ends the loop at the first failed read, however large the stored
    // count is.
    for (int64_t i = 0; ok_ && i < n; ++i) list.push_back(Text());
  }
  void Get(schema::StringMap& map) {
    const int64_t n = Int();
    map.clear();
    for (int64_t i = 0; ok_ && i < n; ++i) {
      // The key needs its own statement: in an assignment the right side is evaluated first, so
      // reading both in one line would take the value before the key.
      std::string k = Text();
      map[std::move(k)] = Text();
    }
  }
  void Get(schema::TextSpan& span) {
    span.Start = Int();
    span.End = Int();
  }
  template <typename T>
  void Record(T& record) {
    std::apply([&](const auto&... f) { (Get(record.*(f.member)), ...); },
               json::Record<T>::fields());
  }
  template <typename T>
  void Records(std::vector<T>& records) {
    const int64_t n = Int();
    records.clear();
    for (int64_t i = 0; ok_ && i < n; ++i) Record(records.emplace_back());
  }

 private:
  std::string_view buf_;
  bool ok_ = true;
};

}  // namespace

base::Result<BatchSpill> BatchSpill::Create(const std::string& dir) {
  const std::string path = base::filepath::Join(dir, "batches.spill");
  // The name is fixed, so a directory serves one spill at a time: opening truncates whatever is
  // there. O_NOFOLLOW makes the open fail when the name is a symbolic link.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                           base::kPrivateFileMode));
  if (!fd.valid()) {
    return base::Fail(base::Wrapf(base::ErrnoError("open", path, errno), "open pull spill {}",
                                  base::Quote(path)));
  }
  return BatchSpill(path, std::move(fd));
}

BatchSpill::~BatchSpill() {
  if (fd_.valid()) (void)::unlink(path_.c_str());
}

base::Status BatchSpill::Append(const sqlite::SessionImport& batch) {
  // The format has no place for these two lists, so a batch carrying them is refused rather than
  // stored without them.
  if (!batch.Events.empty() || !batch.MessageMetadataUpdates.empty()) {
    return base::Fail(base::Errorf("write pull spill {}: a pull writes no events or updates",
                                   base::Quote(path_)));
  }
  // Room for the length, filled in once the body's size is known, so that one write covers both. A
  // body of 100 bytes makes a buffer of 108 and a stored length of 100.
  std::string buf(sizeof(int64_t), '\0');
  Out out(buf);
  // ForEach reads these six parts back in this same order; change both together.
  out.Record(batch.Session);
  out.Records(batch.Messages);
  out.Records(batch.Chunks);
  out.Records(batch.RedactionFindings);
  out.Put(batch.RejectExisting);
  out.Put(batch.Replace);
  const int64_t n = static_cast<int64_t>(buf.size() - sizeof(int64_t));
  std::memcpy(buf.data(), &n, sizeof n);
  // Truncating in Clear does not move the file offset. Without this seek, the next write would
  // start at the old offset and leave a gap of zeros before it.
  if (::lseek(fd_.get(), 0, SEEK_END) < 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("seek", path_, errno), "write pull spill {}",
                                  base::Quote(path_)));
  }
  if (auto st = base::WriteAll(fd_.get(), buf, path_); !st) {
    return base::Fail(base::Wrapf(st.error(), "write pull spill {}", base::Quote(path_)));
  }
  // Counted only after the whole write succeeded, because ForEach goes by this number and not by
  // the file's end.
  ++batches_;
  return base::Ok();
}

// Reads by explicit offset from the start, so it can be called repeatedly and leaves the file
// offset alone. An error from fn ends the walk and is returned as it is.
base::Status BatchSpill::ForEach(
    const std::function<base::Status(const sqlite::SessionImport&)>& fn) {
  auto failed = [&](std::string_view why) {
    return base::Fail(base::Errorf("read pull spill {}: {}", base::Quote(path_), why));
  };
  off_t at = 0;
  std::string buf;
  for (size_t i = 0; i < batches_; ++i) {
    int64_t n = 0;
    if (::pread(fd_.get(), &n, sizeof n, at) != static_cast<ssize_t>(sizeof n) || n < 0) {
      return failed("short file");
    }
    at += static_cast<off_t>(sizeof n);
    buf.resize(static_cast<size_t>(n));
    // pread may return fewer bytes than asked, so the loop goes on from what it has. An
    // interrupted call is retried; 0 means the file ended inside the batch.
    for (size_t got = 0; got < buf.size();) {
      const ssize_t r =
          ::pread(fd_.get(), buf.data() + got, buf.size() - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return failed("short file");
      got += static_cast<size_t>(r);
    }
    // With a first body of 100 bytes, at goes from 0 to 8 past the length, then to 108, where the
    // next length starts.
    at += static_cast<off_t>(n);
    sqlite::SessionImport batch;
    In in(buf);
    in.Record(batch.Session);
    in.Records(batch.Messages);
    in.Records(batch.Chunks);
    in.Records(batch.RedactionFindings);
    in.Get(batch.RejectExisting);
    in.Get(batch.Replace);
    // Checked before fn runs, so fn never sees a partly decoded batch.
    if (!in.ok()) return failed("a batch does not read back");
    TRY(fn(batch));
  }
  return base::Ok();
}

base::Status BatchSpill::Clear() {
  if (::ftruncate(fd_.get(), 0) != 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("truncate", path_, errno), "write pull spill {}",
                                  base::Quote(path_)));
  }
  // Reset only once the truncation succeeded, so a failure leaves the count as it was. The file
  // stays open and takes new batches.
  batches_ = 0;
  return base::Ok();
}

}  // namespace strovia::syncrestore::internal
