/*
 * Hashes a file in blocks, feeding the same bytes to one hasher for the whole file and to one for
 * each requested range, so that a single read answers for both. HashCache puts a map in front of
 * such a hasher and compares size and time before and after a read to decide what it may keep. Its
 * mutex guards the map but is not held while a file is read.
 */
#include "core/storageopt/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base/encoding.h"
#include "core/base/sha256.h"

namespace strovia::storageopt {
namespace {

constexpr size_t kReadBlock = 131072;

}  // namespace

base::Result<RangedHash> hashRegularFileRanges(const std::string& path,
                                               const std::vector<ByteRange>& ranges) {
  // Non-blocking, so that a FIFO put in the file's place cannot hang the read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  // The open descriptor is examined, not the path, so the file checked is the very one that is
  // read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::NewError("source is not a regular file"));

  base::Sha256Hasher whole;
  std::vector<base::Sha256Hasher> parts(ranges.size());
  size_t next = 0;  // the first range that may still take bytes
  std::string buf(kReadBlock, '\0');
  int64_t offset = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    whole.Write(buf.data(), static_cast<size_t>(n));
    const int64_t block_end = offset + n;
    while (next < ranges.size() && ranges[next].End <= offset) ++next;
    // Ranges are sorted, so `next` only moves forward and the loop stops at the first range
    // starting beyond this block. With full blocks, [131071, 131073) takes one byte from the first
    // block and one from the second.
    for (size_t i = next; i < ranges.size() && ranges[i].Start < block_end; ++i) {
      const int64_t from = std::max(ranges[i].Start, offset);
      const int64_t to = std::min(ranges[i].End, block_end);
      if (from < to) parts[i].Write(buf.data() + (from - offset), static_cast<size_t>(to - from));
    }
    offset = block_end;
  }

  RangedHash out;
  out.File = base::HexEncode(whole.Sum());
  out.Ranges.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Both tests matter for ranges at the end of the file: [n, n + 10) in a file of n bytes gets
    // "". An empty range inside the file is complete and gets the hash of no bytes.
    const bool complete =
        ranges[i].End <= offset &&
        parts[i].BytesWritten() == static_cast<uint64_t>(ranges[i].End - ranges[i].Start);
    out.Ranges.push_back(complete ? base::HexEncode(parts[i].Sum()) : std::string());
  }
  return out;
}

base::Result<std::string> hashRegularFile(const std::string& path) {
  RangedHash h = TRY(hashRegularFileRanges(path, {}));
  return std::move(h.File);
}

HashCache::HashCache(FileHasher hasher) : hasher_(std::move(hasher)) {}

base::Result<std::string> HashCache::Hash(const std::string& path, const base::FileInfo& seen) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.size == seen.size &&
        it->second.mod_time == seen.mod_time) {
      return it->second.hash;
    }
  }
  // Read without the lock: concurrent previews of other files need not wait.
  std::string hash = TRY(hasher_(path));
  // If the file has changed or vanished since `seen`, the hash is still returned but not stored,
  // as it may not belong to that size and time.
  auto after = base::Lstat(path);
  if (after && after->size == seen.size && after->mod_time == seen.mod_time) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[path] = Entry{seen.size, seen.mod_time, hash};
  }
  return hash;
}

void HashCache::Forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(path);
}

HashCache& ProcessHashCache() {
  static HashCache* cache = new HashCache();  // never destroyed: used until exit
  return *cache;
}

}  // namespace strovia::storageopt
