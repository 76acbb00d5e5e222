// The ranged download of one restore artifact from its signed URL, and the
// seams through which the restore runner reaches it.
//
//   FileDownloadWriter part = TRY(FileDownloadWriter::Open(part_path));
//   int64_t have = TRY(part.Seek(0, SEEK_END));
//   HTTPDownloader d;
//   DownloadResult r = TRY(d.Download(ctx, op, have, &part));
//
// The bytes go only into the caller's writer, so they land where the caller
// chose, never at a path the server names. A signed URL carries its own
// authorisation: no bearer token is ever sent with it, and neither its query
// nor its required headers appear in an error.
//
// Failures are plain errors whose text is exactly one of the codes below; a
// transport or writer failure is kept as the cause. The restore runner
// records the text as the item's code.
//
// Memory: the body is streamed into the writer as it arrives, so an object
// of any size passes through a small buffer. A transfer that breaks mid-way
// leaves what arrived in the writer, and the next request (the download's
// own retry, or a later run's) resumes from there.
// A server that stops sending cannot hang a download: a transfer that stays
// below the low-speed limit for the low-speed time fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/artifactsync/client/restore_records.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/http/http.h"
#include "core/base/time.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::artifactsync::restore {

// Codes (the whole text of the error).
inline constexpr const char* kCodeDownloadUnavailable = "download_unavailable";
inline constexpr const char* kCodeDownloadExpired = "download_expired";
inline constexpr const char* kCodeSizeMismatch = "size_mismatch";
inline constexpr const char* kCodeStagingUnavailable = "staging_unavailable";

// Storage refused the signed URL (a 403), or it expired while the download
// was under way. Storage keeps its own clock and may call a URL expired
// before the expiry it was signed with, so a fresh URL is the remedy: the
// download's error ("download_unavailable" or "download_expired", its text
// unchanged) unwraps to this.
extern const base::Error ErrSignedURLRefused;

// Where downloaded bytes go: in practice the runner's open staging file.
class DownloadWriter {
 public:
  virtual ~DownloadWriter() = default;
  // `whence` is SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Status Truncate(int64_t size) = 0;
  // Returns how many bytes were written; fewer than given is a short write.
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// Writes the object's bytes from `offset` on into the writer.
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Result<DownloadResult> Download(const base::Context& ctx,
                                                const DownloadOperation& op, int64_t offset,
                                                DownloadWriter* writer) = 0;
};

// Obtains a fresh signed download for an artifact of a manifest. The runner
// asks at run time (dynamic_cast) whether its Downloader also is one.
class DownloadRefresher {
 public:
  virtual ~DownloadRefresher() = default;
  virtual base::Result<DownloadOperation> RefreshRestoreDownload(const base::Context& ctx,
                                                                 std::string_view manifest_id,
                                                                 std::string_view artifact_id,
                                                                 uint64_t generation) = 0;
};

// The download over HTTP.
//
// Refused before any request: no writer, a blank URL, a negative length or
// offset, an offset past the length, or a method other than GET
// ("download_unavailable"); an expiry that is set and not after Now
// ("download_expired"). The request is a GET with the operation's required
// headers (names in canonical form) and, from a non-zero offset, a Range of
// "bytes=<offset>-". Redirects are never followed. A non-2xx reply is
// "download_unavailable", or "download_expired" for a 403 once the operation
// has expired (or has no expiry); either unwraps to ErrSignedURLRefused for
// a 403. A reply other than 206 to a ranged request
// means the range was ignored: the writer is emptied and the download starts
// at 0. An announced length above what remains is "size_mismatch" before
// anything is written; a body longer than it is "size_mismatch" once the
// bytes up to one past the expected end were written, so the caller sees the
// file is too long. A failure of the writer (writing, or emptying it for an
// ignored range) is "staging_unavailable", unwrapping to the writer's error:
// a full local disk is never taken for a cloud fault.
struct HTTPDownloader final : Downloader {
  // No overall time limit of its own; absent means a default client.
  std::optional<http::Client> HTTP;
  // Absent means the system clock in UTC.
  std::function<base::Time()> Now;
  // A transfer that stays below LowSpeedLimit bytes per second for
  // LowSpeedTime fails ("download_unavailable", unwrapping to
  // http::ErrStalled), unless the client sets a low-speed limit of its own.
  int64_t LowSpeedLimit = 1024;
  base::Duration LowSpeedTime = 60 * base::kSecond;
  // A transfer that breaks (a 5xx reply, a 429 that asks for a later try,
  // a connection that drops, a stall) is asked for again, up to Attempts requests in all, from the
  // first byte that did not arrive, after RetryBackoff, doubled each time.
  // What gives up is the last request's failure, as a single request
  // reports it; any other failure is not retried.
  int Attempts = cloudcall::kTransferAttempts;
  base::Duration RetryBackoff = cloudcall::kTransferRetryBackoff;

  base::Result<DownloadResult> Download(const base::Context& ctx, const DownloadOperation& op,
                                        int64_t offset, DownloadWriter* writer) override;
};

// A DownloadWriter over a file the caller names. Open creates the file when
// missing (mode 0600) and refuses a symbolic link in its place; the file is
// closed when the writer goes.
class FileDownloadWriter final : public DownloadWriter {
 public:
  static base::Result<FileDownloadWriter> Open(std::string_view path);

  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Status Truncate(int64_t size) override;
  base::Result<size_t> Write(std::string_view bytes) override;

  int fd() const { return fd_.get(); }  // for flushing and reading the size
  // The file's size now.
  base::Result<int64_t> Size() const;
  // Flushes the file to stable storage.
  base::Status Sync() const;
  // Closes the file now and reports the close's failure; later calls fail.
  base::Status Close();

 private:
  FileDownloadWriter(base::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace strovia::artifactsync::restore
