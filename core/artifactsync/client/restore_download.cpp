#include "core/artifactsync/client/restore_download.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/base/text.h"

namespace strovia::artifactsync::restore {

const base::Error ErrSignedURLRefused = base::NewSentinel("signed URL refused");

namespace {

base::Error Code(const char* code) { return base::NewError(code); }
base::Error Code(const char* code, const base::Error& cause) {
  return base::WrapMessage(code, cause);
}

// Sets a header, replacing any earlier one of the same name (without case).
void SetHeader(std::vector<http::Header>& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const http::Header& h) {
    return base::AsciiLower(h.name) == base::AsciiLower(name);
  });
  headers.push_back(http::Header{std::move(name), std::move(value)});
}

// The length the reply announces, when it announces one.
std::optional<int64_t> AnnouncedLength(const http::Response& resp) {
  std::string_view v = base::TrimSpace(resp.HeaderValue("Content-Length"));
  if (v.empty()) return std::nullopt;
  auto n = base::ParseInt(v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Hands a 2xx body to the writer as it arrives. A reply that ignored the
// range empties the writer first; at most what remains plus one byte is
// written, so that a body that is too long shows without being read whole.
class StagingSink final : public http::BodySink {
 public:
  StagingSink(DownloadWriter* writer, int64_t content_length, int64_t offset)
      : writer_(writer), content_length_(content_length), offset_(offset) {}

  base::Status Begin(const http::Response& head) override {
    if (offset_ > 0 && head.status != 206) {
      // The server sent the object from its start: so must the file.
      if (auto st = writer_->Truncate(0); !st)
        return Stop(Code(kCodeStagingUnavailable, st.error()));
      if (auto pos = writer_->Seek(0, SEEK_SET); !pos)
        return Stop(Code(kCodeStagingUnavailable, pos.error()));
      offset_ = 0;
    }
    if (auto announced = AnnouncedLength(head); announced && *announced > remaining())
      return Stop(Code(kCodeSizeMismatch));
    return base::Ok();
  }

  base::Status Write(std::string_view bytes) override {
    const int64_t cap =
        remaining() < std::numeric_limits<int64_t>::max() ? remaining() + 1 : remaining();
    const int64_t room = cap - written_;
    if (static_cast<int64_t>(bytes.size()) > room)
      bytes = bytes.substr(0, static_cast<size_t>(room));
    // The writer is this machine's file: its failure (a full disk, say) is
    // local, whatever the transfer was doing.
    while (!bytes.empty()) {
      auto n = writer_->Write(bytes);
      if (!n) return Stop(Code(kCodeStagingUnavailable, n.error()));
      if (*n == 0 || *n > bytes.size())
        return Stop(Code(kCodeStagingUnavailable, base::NewError("short write")));
      written_ += static_cast<int64_t>(*n);
      bytes.remove_prefix(*n);
    }
    if (written_ > remaining()) return Stop(Code(kCodeSizeMismatch));
    return base::Ok();
  }

  const std::optional<base::Error>& failure() const { return failure_; }
  int64_t offset() const { return offset_; }
  int64_t written() const { return written_; }

 private:
  int64_t remaining() const { return content_length_ - offset_; }
  base::Status Stop(base::Error err) {
    failure_ = err;
    return base::Fail(std::move(err));
  }

  DownloadWriter* writer_;
  int64_t content_length_;
  int64_t offset_;
  int64_t written_ = 0;
  std::optional<base::Error> failure_;
};

}  // namespace

namespace {

// One request of a download: its result, and whether what failed was the
// transfer itself (a 5xx, a dropped connection, a stall), which a new
// request from where the bytes stopped may get past.
struct Attempt {
  base::Result<DownloadResult> result;
  bool transient = false;
  DownloadResult progress{};  // what a transient failure still wrote
};

Attempt RequestOnce(const base::Context& ctx, const http::ClientOptions& options,
                    const DownloadOperation& op, int64_t offset, DownloadWriter* writer,
                    bool expired_now) {
  http::Request req{.method = "GET", .url = op.URL};
  for (const auto& [name, value] : op.RequiredHeaders)
    SetHeader(req.headers, http::CanonicalHeaderKey(name), value);
  if (offset > 0) SetHeader(req.headers, "Range", fmt::format("bytes={}-", offset));
  // The sink bounds what it writes itself; this bounds what a failed reply
  // may hold in memory, never more than the object would.
  req.max_response_bytes =
      op.ContentLength < std::numeric_limits<int64_t>::max() ? op.ContentLength + 1 : -1;
  StagingSink sink(writer, op.ContentLength, offset);
  req.body_sink = &sink;
  if (auto st = http::ValidateRequest(req); !st)
    return {base::Fail(Code(kCodeDownloadUnavailable, st.error()))};

  auto resp = http::Client(options).Do(ctx, req);
  const DownloadResult so_far{.StartOffset = sink.offset(), .Bytes = sink.written()};
  if (!resp) {
    if (sink.failure()) return {base::Fail(*sink.failure())};
    return {base::Fail(Code(kCodeDownloadUnavailable, resp.error())), ctx.Err().has_value(),
            so_far};
  }
  if (resp->status < 200 || resp->status > 299) {
    if (resp->status == 403)
      return {base::Fail(Code(expired_now ? kCodeDownloadExpired : kCodeDownloadUnavailable,
                              ErrSignedURLRefused))};
    // Storage that asks for a later try (429) is asked again, as a 5xx is.
    if (resp->status >= 500 || resp->status == 429)
      return {base::Fail(Code(kCodeDownloadUnavailable)), true, so_far};
    return {base::Fail(Code(kCodeDownloadUnavailable))};
  }
  if (sink.failure()) return {base::Fail(*sink.failure())};
  return {so_far};
}

}  // namespace

base::Result<DownloadResult> HTTPDownloader::Download(const base::Context& ctx,
                                                      const DownloadOperation& op, int64_t offset,
                                                      DownloadWriter* writer) {
  auto now = [this] { return Now ? Now() : base::Now().UTC(); };
  if (writer == nullptr || base::TrimSpace(op.URL).empty() || op.ContentLength < 0 || offset < 0 ||
      offset > op.ContentLength)
    return base::Fail(Code(kCodeDownloadUnavailable));
  std::string_view method = base::TrimSpace(op.Method);
  if (!method.empty() && base::AsciiLower(method) != "get")
    return base::Fail(Code(kCodeDownloadUnavailable));
  if (!op.ExpiresAt.IsZero() && !op.ExpiresAt.After(now()))
    return base::Fail(Code(kCodeDownloadExpired));

  // The configured client (or a default one): ours never follows a redirect,
  // so a 3xx comes back as a failed status. A server that stops sending ends
  // the transfer at the low-speed limit unless the client has one of its own.
  http::ClientOptions options = HTTP ? HTTP->options() : http::ClientOptions{};
  if (options.low_speed_limit <= 0 || options.low_speed_time <= 0) {
    options.low_speed_limit = LowSpeedLimit;
    options.low_speed_time = LowSpeedTime;
  }

  // A transfer that breaks is asked for again from the first byte that did
  // not arrive, a few times, waiting longer each time; what gives up is the
  // last request's failure.
  cloudcall::Backoff backoff(Attempts, RetryBackoff);
  int64_t start = offset, at = offset;
  for (;;) {
    const bool expired_now = op.ExpiresAt.IsZero() || !op.ExpiresAt.After(now());
    Attempt got = RequestOnce(ctx, options, op, at, writer, expired_now);
    if (!got.transient) {
      if (!got.result) return base::Fail(got.result.error());
      if (got.result->StartOffset < at) start = got.result->StartOffset;  // the range was ignored
      return DownloadResult{.StartOffset = start,
                            .Bytes = got.result->StartOffset + got.result->Bytes - start};
    }
    if (got.progress.StartOffset < at) start = got.progress.StartOffset;
    at = got.progress.StartOffset + got.progress.Bytes;
    if (!backoff.Next(ctx)) return base::Fail(got.result.error());
    // A signed URL that expired meanwhile is the caller's to refresh.
    if (!op.ExpiresAt.IsZero() && !op.ExpiresAt.After(now()))
      return base::Fail(Code(kCodeDownloadExpired, ErrSignedURLRefused));
  }
}

base::Result<FileDownloadWriter> FileDownloadWriter::Open(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, base::kPrivateFileMode);
  if (fd < 0) return base::Fail(base::ErrnoError("open", p, errno));
  return FileDownloadWriter(base::UniqueFd(fd), std::move(p));
}

base::Result<int64_t> FileDownloadWriter::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  if (pos < 0) return base::Fail(base::ErrnoError("seek", path_, errno));
  return static_cast<int64_t>(pos);
}

base::Status FileDownloadWriter::Truncate(int64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
    return base::Fail(base::ErrnoError("truncate", path_, errno));
  return base::Ok();
}

base::Result<size_t> FileDownloadWriter::Write(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("write", path_, errno));
  }
}

base::Result<int64_t> FileDownloadWriter::Size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

base::Status FileDownloadWriter::Sync() const { return base::SyncFd(fd_.get(), path_); }

base::Status FileDownloadWriter::Close() {
  int fd = fd_.Release();
  if (fd < 0) return base::Fail(base::ErrnoError("close", path_, EBADF));
  if (::close(fd) != 0 && errno != EINTR)
    return base::Fail(base::ErrnoError("close", path_, errno));
  return base::Ok();
}

}  // namespace strovia::artifactsync::restore
