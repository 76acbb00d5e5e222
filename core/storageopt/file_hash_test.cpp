/*
 * Checks range hashing across block edges against hashes of the same substrings, and that anything
 * but an ordinary file is refused.
 */
#include "core/storageopt/file_hash.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/storageopt/storageopt_testing.h"

namespace strovia::storageopt {
namespace {

using base::testing::MustWrite;
using base::testing::TempDir;
using testing::Sha256Hex;

TEST(FileHashTest, RangesAcrossReadBlocksHashTheirOwnBytes) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; bytes.size() < 300000; ++i) bytes += "{\"line\":" + std::to_string(i) + "}\n";
  const std::string path = dir.path() + "/t.jsonl";
  MustWrite(path, bytes);
  const int64_t n = static_cast<int64_t>(bytes.size());
  // The edges fall around the 131072-byte read block: the second range has one byte on either side
  // of the first boundary, and the third ends one byte past the second boundary at 262144. The
  // last starts at the end of the file and so can never be filled.
  const std::vector<ByteRange> ranges = {
      {0, 131071}, {131071, 131073}, {131073, 262145}, {262145, n}, {n, n + 10}};
  auto h = hashRegularFileRanges(path, ranges);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->File, Sha256Hex(bytes));
  ASSERT_EQ(h->Ranges.size(), ranges.size());
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h->Ranges[i],
              Sha256Hex(bytes.substr(ranges[i].Start, ranges[i].End - ranges[i].Start)));
  }
  EXPECT_EQ(h->Ranges.back(), "");  // past the end: not the bytes it names
  EXPECT_EQ(*hashRegularFile(path), Sha256Hex(bytes));
}

TEST(FileHashTest, OnlyOrdinaryFilesAreHashed) {
  TempDir dir;
  // Nobody writes to this FIFO, so a blocking open would wait here forever instead of reaching the
  // file type check.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.path(), fifo}) {
    SCOPED_TRACE(path);
    auto h = hashRegularFile(path);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "source is not a regular file");
  }
  auto missing = hashRegularFile(dir.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace strovia::storageopt
