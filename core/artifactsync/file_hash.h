// Reads of source files for planning: where the last complete line ends and
// the SHA-256 of byte ranges. Files are read in blocks of 131072 bytes and
// never loaded whole; all hashes are lower-case hex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::artifactsync::internal {

inline constexpr int64_t kReadBlock = 131072;

// The offset just past the last line feed of the file, read backwards; 0
// when the file has none. Errors are the open or read errors.
base::Result<int64_t> lastCompleteLineOffset(std::string_view path);

struct RangeHash {
  std::string hex;
  int64_t bytes = 0;  // read; fewer than asked when the file ended first
};
// The SHA-256 of up to `length` bytes from `offset`. A file that ends early
// is not an error: the count tells.
base::Result<RangeHash> hashFileRange(std::string_view path, int64_t offset, int64_t length);

// For tests of what follows a failed read: while a hook is set,
// hashFileRange asks it first and fails with its error. Not for use while
// hashes run on other threads.
void SetRangeHashFaultForTesting(
    std::function<base::Status(std::string_view path, int64_t offset, int64_t length)> hook);

// The SHA-256 of [0, length), or "" on any failure, a short file included.
std::string hashFilePrefix(std::string_view path, int64_t length);

// The SHA-256 of [0, end) for every end of `ends` (ascending) in one read of
// the file, in the same order; "" for an end beyond the file's size.
base::Result<std::vector<std::string>> hashFilePrefixes(std::string_view path,
                                                        const std::vector<int64_t>& ends);

// The SHA-256 of [max(0, end - 65536), end). A file shorter than `end`
// fails with "unexpected EOF".
base::Result<std::string> hashFileTail(std::string_view path, int64_t end);

}  // namespace strovia::artifactsync::internal
