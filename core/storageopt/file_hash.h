// Hashes of the agents' source files, and a cache that spares previews from
// reading unchanged transcripts again.
//
// A preview decides what to show from the cached hash; an offload never
// trusts the cache: it reads the file itself, before and after moving it
// (engine.h). So a stale entry can at worst show a file as eligible that the
// offload then refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/time.h"

namespace strovia::storageopt {

// The lowercase hex SHA-256 of an ordinary file, opened following symbolic
// links. "source is not a regular file" for anything else; open and read
// errors as they come.
base::Result<std::string> hashRegularFile(const std::string& path);

// [Start, End) of a file.
struct ByteRange {
  int64_t Start = 0;
  int64_t End = 0;
};

struct RangedHash {
  std::string File;                 // the whole file
  std::vector<std::string> Ranges;  // one per range; "" when the file ends first
};

// Like hashRegularFile, and in the same single read the hash of each range.
// REQUIRES: ranges sorted by Start, not overlapping, Start <= End.
base::Result<RangedHash> hashRegularFileRanges(const std::string& path,
                                               const std::vector<ByteRange>& ranges);

// Reads a file in full and returns its hash (hashRegularFile by default;
// tests pass one that counts).
using FileHasher = std::function<base::Result<std::string>(const std::string& path)>;

// Hashes by path, size and modification time: a file whose size and time are
// those of its last hashing is not read again. Thread-safe; entries live as
// long as the cache, one per path.
class HashCache {
 public:
  explicit HashCache(FileHasher hasher = hashRegularFile);

  // The hash of the file at `path`, which the caller has just examined as
  // `seen`. A result is kept only when the file still has the size and time
  // of `seen` after it was read, so a file changing under the read is read
  // again next time. Errors are the hasher's and are not kept.
  base::Result<std::string> Hash(const std::string& path, const base::FileInfo& seen);

  // Drops what is known of `path`: for a file found to differ from its
  // cached hash although its size and time did not change.
  void Forget(const std::string& path);

 private:
  struct Entry {
    int64_t size = 0;
    base::Time mod_time;
    std::string hash;
  };
  FileHasher hasher_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The cache of this process, used where a caller gives none, so that the
// daemon's passes and the local API's requests share what they have read.
HashCache& ProcessHashCache();

}  // namespace strovia::storageopt
