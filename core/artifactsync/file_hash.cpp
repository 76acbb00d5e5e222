/*
 * Finds the last complete line of a file and hashes byte ranges of it, block by block. The reading
 * functions open the file anew and go through readAt, which takes explicit offsets, so no file
 * position is shared between calls. The single-prefix and tail hashes build on hashFileRange and
 * turn its byte count into their own answer for a short file. The test hook is the one piece of
 * global state.
 */
#include "core/artifactsync/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/artifactsync/planner_identity.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"

namespace strovia::artifactsync::internal {

namespace {

base::Result<base::UniqueFd> openRead(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  return base::UniqueFd(fd);
}

// Up to `want` bytes at `offset`; fewer only at the end of the file.
base::Result<size_t> readAt(int fd, std::string_view path, char* buf, size_t want, int64_t offset) {
  size_t got = 0;
  while (got < want) {
    // pread may return less than asked before the end of the file, so the loop goes on until the
    // buffer is full or a read gives 0.
    ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::function<base::Status(std::string_view, int64_t, int64_t)>& rangeHashFault() {
  static std::function<base::Status(std::string_view, int64_t, int64_t)> hook;
  return hook;
}

}  // namespace

void SetRangeHashFaultForTesting(
    std::function<base::Status(std::string_view path, int64_t offset, int64_t length)> hook) {
  rangeHashFault() = std::move(hook);
}

base::Result<int64_t> lastCompleteLineOffset(std::string_view path) {
  base::UniqueFd fd = TRY(openRead(path));
  const base::FileInfo info = TRY(base::Stat(path));
  std::vector<char> buf(kReadBlock);
  int64_t end = info.size;
  while (end > 0) {
    // Blocks are taken from the end: a file of 200000 bytes is read from 68928 first, then from 0
    // if that block had no line feed.
    const int64_t start = std::max<int64_t>(0, end - kReadBlock);
    const size_t want = static_cast<size_t>(end - start);
    const size_t got = TRY(readAt(fd.get(), path, buf.data(), want, start));
    // A file cut while we read: look again below what is really there.
    for (size_t i = got; i > 0; --i) {
      // i is one more than the index of the line feed, which makes the result the offset just past
      // it.
      if (buf[i - 1] == '\n') return start + static_cast<int64_t>(i);
    }
    end = start;
  }
  return int64_t{0};
}

base::Result<RangeHash> hashFileRange(std::string_view path, int64_t offset, int64_t length) {
  if (const auto& fault = rangeHashFault(); fault) TRY(fault(path, offset, length));
  base::UniqueFd fd = TRY(openRead(path));
  base::Sha256Hasher hasher;
  std::vector<char> buf(kReadBlock);
  int64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kReadBlock, length - done));
    const size_t got = TRY(readAt(fd.get(), path, buf.data(), want, offset + done));
    hasher.Write(buf.data(), got);
    done += static_cast<int64_t>(got);
    if (got < want) break;
  }
  return RangeHash{base::HexEncode(hasher.Sum()), done};
}

std::string hashFilePrefix(std::string_view path, int64_t length) {
  auto h = hashFileRange(path, 0, length);
  // The count check turns a short file into "", since the hash alone would look valid. A length of
  // 0 gives the hash of empty input.
  if (!h || h->bytes != length) return "";
  return h->hex;
}

base::Result<std::vector<std::string>> hashFilePrefixes(std::string_view path,
                                                        const std::vector<int64_t>& ends) {
  std::vector<std::string> out(ends.size());
  if (ends.empty()) return out;
  base::UniqueFd fd = TRY(openRead(path));
  base::Sha256Hasher hasher;
  std::vector<char> buf(kReadBlock);
  int64_t done = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    while (done < ends[i]) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(kReadBlock, ends[i] - done));
      const size_t got = TRY(readAt(fd.get(), path, buf.data(), want, done));
      hasher.Write(buf.data(), got);
      done += static_cast<int64_t>(got);
      if (got < want) return out;  // the file ends here: the rest stay ""
    }
    // Hashing goes on after this, so Sum() must leave the hasher's running state as it was. A
    // repeated end gets the same hash again; an end below the one before it no longer equals
    // `done` and stays "".
    if (done == ends[i]) out[i] = base::HexEncode(hasher.Sum());
  }
  return out;
}

base::Result<std::string> hashFileTail(std::string_view path, int64_t end) {
  // With the 65536-byte window an end of 100000 starts at 34464; an end inside the window starts
  // at 0 and covers the whole prefix.
  const int64_t start = std::max<int64_t>(0, end - kTailWindow);
  RangeHash h = TRY(hashFileRange(path, start, end - start));
  if (h.bytes != end - start) return base::Fail(base::NewError("unexpected EOF"));
  return h.hex;
}

}  // namespace strovia::artifactsync::internal
