#include "core/artifactsync/client/restore_download.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/base/text.h"

namespace strovia::artifactsync::restore {

namespace {

base::Error Code(const char* code) { return base::NewError(code); }
base::Error Code(const char* code, const base::Error& cause) { return base::WrapMessage(code, cause); }

// Sets a header, replacing any earlier one of the same name (without case).
void SetHeader(std::vector<http::Header>& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const http::Header& h) { return base::AsciiLower(h.name) == base::AsciiLower(name); });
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

}  // namespace

base::Result<DownloadResult> HTTPDownloader::Download(const base::Context& ctx, const DownloadOperation& op,
                                                      int64_t offset, DownloadWriter* writer) {
  auto now = [this] { return Now ? Now() : base::Now().UTC(); };
  if (writer == nullptr || base::TrimSpace(op.URL).empty() || op.ContentLength < 0 || offset < 0 ||
      offset > op.ContentLength)
    return base::Fail(Code(kCodeDownloadUnavailable));
  std::string_view method = base::TrimSpace(op.Method);
  if (!method.empty() && base::AsciiLower(method) != "get") return base::Fail(Code(kCodeDownloadUnavailable));
  if (!op.ExpiresAt.IsZero() && !op.ExpiresAt.After(now())) return base::Fail(Code(kCodeDownloadExpired));

  http::Request req{.method = "GET", .url = op.URL};
  for (const auto& [name, value] : op.RequiredHeaders)
    SetHeader(req.headers, http::CanonicalHeaderKey(name), value);
  if (offset > 0) SetHeader(req.headers, "Range", fmt::format("bytes={}-", offset));
  // Read one byte past the whole object, so that a body that is too long is
  // seen without reading it all; the whole object, since a server may ignore
  // the range and send everything.
  req.max_response_bytes =
      op.ContentLength < std::numeric_limits<int64_t>::max() ? op.ContentLength + 1 : -1;
  if (auto st = http::ValidateRequest(req); !st) return base::Fail(Code(kCodeDownloadUnavailable, st.error()));

  // The configured client (or a default one): ours never follows a redirect,
  // so a 3xx comes back as a failed status.
  http::Client client = HTTP ? *HTTP : http::Client();
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(Code(kCodeDownloadUnavailable, resp.error()));

  if (resp->status < 200 || resp->status > 299) {
    if (resp->status == 403 && (op.ExpiresAt.IsZero() || !op.ExpiresAt.After(now())))
      return base::Fail(Code(kCodeDownloadExpired));
    return base::Fail(Code(kCodeDownloadUnavailable));
  }

  if (offset > 0 && resp->status != 206) {
    // The server sent the object from its start: so must the file.
    if (auto st = writer->Truncate(0); !st) return base::Fail(Code(kCodeStagingUnavailable, st.error()));
    if (auto pos = writer->Seek(0, SEEK_SET); !pos) return base::Fail(Code(kCodeStagingUnavailable, pos.error()));
    offset = 0;
  }
  int64_t remaining = op.ContentLength - offset;
  if (auto announced = AnnouncedLength(*resp); announced && *announced > remaining)
    return base::Fail(Code(kCodeSizeMismatch));

  std::string_view body = resp->body;
  if (static_cast<uint64_t>(body.size()) > static_cast<uint64_t>(remaining) + 1)
    body = body.substr(0, static_cast<size_t>(remaining) + 1);
  int64_t written = 0;
  while (!body.empty()) {
    auto n = writer->Write(body);
    if (!n) return base::Fail(Code(kCodeDownloadUnavailable, n.error()));
    if (*n == 0 || *n > body.size()) return base::Fail(Code(kCodeDownloadUnavailable, base::NewError("short write")));
    written += static_cast<int64_t>(*n);
    body.remove_prefix(*n);
  }
  if (written > remaining) return base::Fail(Code(kCodeSizeMismatch));
  return DownloadResult{.StartOffset = offset, .Bytes = written};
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

}  // namespace strovia::artifactsync::restore
