// The blob store keeps the raw bytes of captured sources under a blob
// directory D, in two areas:
//   D/sha256/<64 hex><ext>  immutable content-addressed blobs, stored once
//   D/raw/<key><ext>        one mutable raw snapshot per key that follows a
//                           growing source by appending, with a resumable
//                           SHA-256 state so the whole file is never rehashed
// Temporary files ("tmp-*") live beside their target while being written.
// Which files are still needed is recorded in the archive; GC is told.
//
// Files are created 0600 and directories 0700. Every returned path is
// absolute (the joined path when no absolute form can be worked out).
// Writers of one raw snapshot key are serialised across processes with an
// advisory lock (D/locks/<key><ext>.lock); nothing else is locked.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"

namespace strovia::blobstore {

struct Blob {
  std::string ContentHash;  // "sha256:" + 64 lower-case hex digits
  std::string Path;
  int64_t Bytes = 0;
};

struct Snapshot {
  std::string ContentHash;  // of the whole snapshot
  std::string Path;
  int64_t Size = 0;
  std::string HashState;  // 108 bytes, handed back to the next AppendSnapshot
};

struct GCResult {
  int64_t Files = 0;
  int64_t Bytes = 0;
  base::Status Status;  // a listing failure; the counts are those reached before it
};

// Copies a file into the content-addressed area. A blob already stored
// under the digest with the same size is kept and the copy discarded.
base::Result<Blob> CopyFile(std::string_view blob_dir, std::string_view source_path,
                            std::string_view ext);

// Stores bytes in the content-addressed area, forced to disk; writes nothing
// when the blob already exists.
base::Result<Blob> PutBytes(std::string_view blob_dir, std::string_view bytes,
                            std::string_view ext);

// Brings the raw snapshot of `key` up to date with the source: appends what
// the source gained since `prev_size` when the stored tail still matches and
// `prev_state` resumes the hash, otherwise rewrites the snapshot in full.
base::Result<Snapshot> AppendSnapshot(std::string_view blob_dir, std::string_view source_path,
                                      std::string_view key, std::string_view ext, int64_t prev_size,
                                      std::string_view prev_state);

// Publishes a finished file into the content-addressed area by hard link
// under its recorded content hash, which must be "sha256:" and 64 lower-case
// hex digits. The given file stays in place.
base::Result<std::string> StageSnapshot(std::string_view blob_dir, std::string_view file_path,
                                        std::string_view content_hash, std::string_view ext);

// Removes the files of both areas that are not referenced and were last
// modified before now - min_age. Paths are compared after resolving them to
// one canonical spelling, so a referenced blob is never removed because it was
// recorded through another path.
GCResult GC(std::string_view blob_dir, const std::set<std::string>& referenced,
            base::Duration min_age, const base::Clock& clock = base::SystemClock());

// The extension rule: empty stays empty, otherwise a leading "." is ensured.
std::string NormalizeExt(std::string_view ext);

}  // namespace strovia::blobstore
