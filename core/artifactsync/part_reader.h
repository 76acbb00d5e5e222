// Reading one part of an upload job, and the checks that the source still
// holds the bytes that were planned.
//
//   auto part = TRY(openOperationReader(job, op, part_size));   // a window of the file
//   countingHashReader counted(*part);
//   Receipt r = TRY(client.Upload(ctx, op, counted));
//   TRY(part->Close());
//   // counted.count(), counted.hex(): what was sent
//
// A part is streamed once from its window and hashed on its way; nothing
// here holds a part in memory. Single-threaded use only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/artifactsync/client/client.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"

namespace strovia::artifactsync::internal {

// A window [offset, offset + length) of an open file; reads never leave it.
class sectionReadCloser final : public ByteReader {
 public:
  sectionReadCloser(base::UniqueFd fd, std::string path, int64_t offset, int64_t length)
      : fd_(std::move(fd)), path_(std::move(path)), offset_(offset), length_(length) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  // Closes the file; reading afterwards fails.
  base::Status Close();

 private:
  base::UniqueFd fd_;
  std::string path_;
  int64_t offset_;
  int64_t length_;
  int64_t pos_ = 0;
};

// Passes reads through, hashing and counting every byte handed on.
class countingHashReader final : public ByteReader {
 public:
  explicit countingHashReader(ByteReader& inner) : inner_(inner) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  int64_t count() const { return count_; }
  std::string hex() const;  // lower-case SHA-256 of what was read

 private:
  ByteReader& inner_;
  base::Sha256Hasher hash_;
  int64_t count_ = 0;
};

// The bytes of operation `op` of the job: from its spool file (offset 0)
// when it has one, else from its source at the start of its byte
// checkpoint (0 when that does not parse); part N begins part_size x (N - 1)
// further on. Errors: ClientError "source_unavailable" (retryable, stage
// "upload") when the file cannot be opened; "control_protocol" (retryable,
// stage "upload") for a part above 1 without a part size.
base::Result<std::unique_ptr<sectionReadCloser>> openOperationReader(
    const sqlite::ArtifactUpload& job, const Operation& op, int64_t part_size);

// Whether the source still is what was planned: a segment's checkpoint
// hashes (the tail window, else the prefix) still match; any other file
// still has the planned watermark "<size>:<mtime ns>". A job with a spool
// file, or without a source path, always matches; every problem reads as
// "does not match".
bool sourceWatermarkMatches(const sqlite::ArtifactUpload& job);

// Whether the source still holds the planned bytes: a segment's file is at
// least as long as the segment's end (an appended transcript still holds
// it); any other file as sourceWatermarkMatches.
bool sourceBytesStillAvailable(const sqlite::ArtifactUpload& job);

}  // namespace strovia::artifactsync::internal
