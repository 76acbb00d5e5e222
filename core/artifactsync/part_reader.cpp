/*
 * Opens the byte window of one upload part, streams it while hashing and counting, and checks
 * whether the source file still matches the upload job. The window comes from the job's spool file
 * or from its source shifted by the checkpoint, and callers wrap it in the counting reader. The
 * two source checks differ in strictness: one compares hashes or the watermark, the other needs
 * only enough bytes for a segment.
 */
#include "core/artifactsync/part_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/artifactsync/file_hash.h"
#include "core/artifactsync/planner_identity.h"
#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

namespace {

base::Error uploadError(const char* code, std::optional<base::Error> cause = std::nullopt) {
  return NewClientError(ClientError{.Code = code, .Retryable = true, .Stage = kStageUpload},
                        std::move(cause));
}

}  // namespace

base::Result<size_t> sectionReadCloser::Read(std::span<char> buf) {
  if (!fd_.valid()) return base::Fail(base::Errorf("read {}: file already closed", path_));
  const int64_t left = length_ - pos_;
  // A result of 0 means the window is used up or the buffer is empty; the pread below also gives 0
  // when the file ends before the window does.
  if (left <= 0 || buf.empty()) return size_t{0};
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buf.data(), want, static_cast<off_t>(offset_ + pos_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path_, errno));
    }
    pos_ += n;
    return static_cast<size_t>(n);
  }
}

base::Status sectionReadCloser::Close() {
  if (!fd_.valid()) return base::Ok();
  // The descriptor is released before its result is known, so a failed close is not tried again by
  // the destructor or a second Close().
  if (::close(fd_.Release()) != 0) return base::Fail(base::ErrnoError("close", path_, errno));
  return base::Ok();
}

base::Result<size_t> countingHashReader::Read(std::span<char> buf) {
  auto n = inner_.Read(buf);
  // Failed and empty reads change neither value, so hash and count describe the same bytes.
  if (n && *n > 0) {
    hash_.Write(buf.data(), *n);
    count_ += static_cast<int64_t>(*n);
  }
  return n;
}

std::string countingHashReader::hex() const { return base::HexEncode(hash_.Sum()); }

base::Result<std::unique_ptr<sectionReadCloser>> openOperationReader(
    const sqlite::ArtifactUpload& job, const Operation& op, int64_t part_size) {
  const bool spooled = !job.SpoolPath.empty();
  const std::string path = spooled ? job.SpoolPath : job.SourcePath;
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0)
    return base::Fail(uploadError("source_unavailable", base::ErrnoError("open", path, errno)));
  base::UniqueFd fd(raw);

  int64_t offset = 0;
  // A spool file starts with the job's first byte, so the checkpoint start applies to the source
  // file alone.
  if (!spooled) {
    if (auto cp = parseByteCheckpointDetails(job.Checkpoint)) offset = cp->start;
  }
  if (op.PartNumber > 1) {
    if (part_size <= 0) return base::Fail(uploadError("control_protocol"));
    // With a start of 1000 and a part size of 4096, part 3 begins at 1000 + 4096 x 2 = 9192.
    offset += part_size * (op.PartNumber - 1);
  }
  // The window's end never passes the largest offset a file can have.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t length = op.ContentLength > max - offset ? max - offset : op.ContentLength;
  return std::make_unique<sectionReadCloser>(std::move(fd), path, offset, length);
}

bool sourceWatermarkMatches(const sqlite::ArtifactUpload& job) {
  if (!job.SpoolPath.empty() || job.SourcePath.empty()) return true;
  auto info = base::Stat(job.SourcePath);
  if (!info) return false;
  if (job.Coverage == kCoverageSegment) {
    auto cp = parseByteCheckpointDetails(job.Checkpoint);
    if (!cp || info->size < cp->end) return false;
    // The tail hash decides alone when there is one, which saves reading the file from its
    // beginning.
    if (!cp->tail_hash.empty()) {
      auto tail = hashFileTail(job.SourcePath, cp->end);
      return tail && *tail == base::AsciiLower(cp->tail_hash);
    }
    const std::string expected =
        base::AsciiLower(!cp->prefix_hash.empty() ? cp->prefix_hash : job.Checksum);
    // This must come before the comparison: hashFilePrefix returns "" on failure, which would
    // equal an empty expectation and pass as a match.
    if (expected.empty()) return false;
    return hashFilePrefix(job.SourcePath, cp->end) == expected;
  }
  return fmt::format("{}:{}", info->size, info->mod_time.UnixNanoseconds()) == job.Watermark;
}

bool sourceBytesStillAvailable(const sqlite::ArtifactUpload& job) {
  if (!job.SpoolPath.empty() || job.SourcePath.empty()) return true;
  if (job.Coverage == kCoverageSegment) {
    auto cp = parseByteCheckpointDetails(job.Checkpoint);
    if (!cp) return false;
    auto info = base::Stat(job.SourcePath);
    // Size alone decides for a segment; nothing is hashed, so growth past cp->end does not matter.
    return info && info->size >= cp->end;
  }
  return sourceWatermarkMatches(job);
}

}  // namespace strovia::artifactsync::internal
