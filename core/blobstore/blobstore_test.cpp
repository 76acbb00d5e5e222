/*
 * Runs the blob store against real files in a temporary directory and compares what each call
 * returns with the bytes, names and permission bits found on disk. Sources are written first, then
 * stored through the public functions, and expected hashes are computed afresh from the full
 * content, so a hash resumed across appends must equal one taken in a single go. The snapshot
 * tests chain their calls: the size and hash state one call returns are the input of the next. The
 * GC test sets file times itself and passes a fake clock, so no age depends on when it runs.
 */
#include "core/blobstore/blobstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace strovia::blobstore {
namespace {

namespace fs = std::filesystem;

// The blob directory is only named here, not created, so the first store call of a test has to
// make it along with its subdirectories.
class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    blobs_ = root_ + "/blobs";
  }

  // Without `append` an existing file is truncated. The stream closes on return, so the content is
  // in the file before the caller uses the path. Directories within `name` must already exist.
  std::string Write(const std::string& name, const std::string& content, bool append = false) {
    std::string path = root_ + "/" + name;
    std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::binary);
    out << content;
    return path;
  }
  // A file that cannot be opened reads as an empty string, so a comparison with non-empty content
  // also catches a missing file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Hash(const std::string& bytes) { return base::ContentHash(bytes); }

  testsupport::TempDir tmp_;
  std::string root_;
  std::string blobs_;
};

TEST_F(BlobStoreTest, PutBytesIsContentAddressedAndIdempotent) {
  auto a = PutBytes(blobs_, "hello", "jsonl");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ContentHash, Hash("hello"));
  EXPECT_EQ(a->Bytes, 5);
  // Dropping the 7 characters of "sha256:" leaves the hex digits that name the file; the extension
  // was given without a dot and gains one.
  EXPECT_TRUE(a->Path.ends_with(a->ContentHash.substr(7) + ".jsonl"));
  struct stat st;
  ASSERT_EQ(::stat(a->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((blobs_ + "/sha256").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same extension, now with its dot, must lead to the same file name.
  auto b = PutBytes(blobs_, "hello", ".jsonl");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Path, a->Path);
  auto bare = PutBytes(blobs_, "x", "");
  ASSERT_TRUE(bare);
  // 64 hex digits and nothing else: an empty extension adds no trailing dot.
  EXPECT_EQ(fs::path(bare->Path).filename().string().size(), 64u);
  EXPECT_FALSE(PutBytes("", "x", "").has_value());
}

TEST_F(BlobStoreTest, CopyFileKeepsMatchingBlobAndReplacesShortOne) {
  std::string src = Write("src.jsonl", std::string(100000, 'q'));
  auto first = CopyFile(blobs_, src, "jsonl");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Bytes, 100000);
  auto again = CopyFile(blobs_, src, "jsonl");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path, first->Path);
  int files = 0;
  // Temporary files are written beside their target, so one left by the second copy would make
  // this count 2.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(blobs_ + "/sha256")) ++files;
  EXPECT_EQ(files, 1) << "no temporary copy left behind";

  // A blob cut short (as a power loss might leave it) is not trusted.
  fs::resize_file(first->Path, 10);
  // The digest still gives the same file name, so it is the size, 10 against 100000, that shows
  // the stored blob must be replaced.
  auto repaired = CopyFile(blobs_, src, "jsonl");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(fs::file_size(repaired->Path), 100000u);

  auto missing = CopyFile(blobs_, root_ + "/nope", "");
  ASSERT_FALSE(missing);
  // The error carries the context prefix and still matches the underlying cause, so callers can
  // test for a missing source.
  EXPECT_TRUE(missing.error().message().starts_with("open raw source: "));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST_F(BlobStoreTest, AppendSnapshotFollowsAGrowingSource) {
  std::string body(70000, 'a');
  std::string src = Write("t.jsonl", body);
  auto s1 = AppendSnapshot(blobs_, src, "key", "jsonl", 0, "");
  ASSERT_TRUE(s1) << s1.error().message();
  EXPECT_EQ(s1->Size, 70000);
  EXPECT_EQ(s1->ContentHash, Hash(body));
  EXPECT_EQ(s1->HashState.size(), 108u);

  Write("t.jsonl", "more lines\n", /*append=*/true);
  auto s2 = AppendSnapshot(blobs_, src, "key", "jsonl", s1->Size, s1->HashState);
  ASSERT_TRUE(s2);
  // 70000 bytes plus the 11 of "more lines\n".
  EXPECT_EQ(s2->Size, 70011);
  EXPECT_EQ(s2->ContentHash, Hash(body + "more lines\n"));
  EXPECT_EQ(Read(s2->Path), body + "more lines\n");

  // An interrupted append left extra bytes: cut back and extended.
  {
    // The enclosing block closes the stream, so the 7 extra bytes are in the file before the next
    // append. The file then holds 70018 bytes while the recorded size is 70011.
    std::ofstream out(s2->Path, std::ios::app | std::ios::binary);
    out << "garbage";
  }
  Write("t.jsonl", "x", true);
  auto s3 = AppendSnapshot(blobs_, src, "key", "jsonl", s2->Size, s2->HashState);
  ASSERT_TRUE(s3);
  EXPECT_EQ(Read(s3->Path), body + "more lines\nx");
  EXPECT_EQ(s3->ContentHash, Hash(body + "more lines\nx"));
}

TEST_F(BlobStoreTest, AppendSnapshotRewritesWhenItCannotResume) {
  std::string src = Write("t.jsonl", "line one\nline two\n");
  auto s1 = AppendSnapshot(blobs_, src, "k", ".jsonl", 0, "");
  ASSERT_TRUE(s1);
  // Each case starts from a stored snapshot of 18 bytes and gives a different reason not to
  // append: a source differing within those bytes, one of only 5 bytes, a state that does not
  // parse, or a previous size of 0 despite a valid state. Size and state are copied into the
  // table, so reassigning `s1` in the loop leaves the later cases unchanged.
  struct Case {
    const char* name;
    std::string new_content;
    int64_t prev_size;
    std::string state;
  } cases[] = {
      {"changed tail", "line one\nline TWO\nmore\n", s1->Size, s1->HashState},
      {"shrunk source", "line\n", s1->Size, s1->HashState},
      {"malformed state", "line one\nline two\nmore\n", s1->Size, "not a state"},
      {"zero previous size", "line one\nline two\nmore\n", 0, s1->HashState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("t.jsonl", c.new_content);
    auto s = AppendSnapshot(blobs_, src, "k", ".jsonl", c.prev_size, c.state);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Read(s->Path), c.new_content);
    EXPECT_EQ(s->ContentHash, Hash(c.new_content));
    EXPECT_EQ(s->Size, static_cast<int64_t>(c.new_content.size()));
    // Reset the stored snapshot to the first content for the next case.
    Write("t.jsonl", "line one\nline two\n");
    // Size 0 and an empty state ask for a full rewrite, whatever the case left behind. The result
    // goes to `s1` because its path, size and state are used after the loop.
    s1 = AppendSnapshot(blobs_, src, "k", ".jsonl", 0, "");
    ASSERT_TRUE(s1);
  }
  // The size and state are still valid here, but the stored file they describe is gone, so the
  // content must come from the source in full.
  fs::remove(s1->Path);
  Write("t.jsonl", "line one\nline two\nthree\n");
  auto after_loss = AppendSnapshot(blobs_, src, "k", ".jsonl", s1->Size, s1->HashState);
  ASSERT_TRUE(after_loss);
  EXPECT_EQ(Read(after_loss->Path), "line one\nline two\nthree\n");
  // A key made only of blanks counts as missing.
  EXPECT_EQ(AppendSnapshot(blobs_, src, "  ", "", 0, "").error().message(),
            "snapshot key is required");
}

TEST_F(BlobStoreTest, StageSnapshotLinksOnlyWellFormedHashes) {
  std::string file = Write("raw.jsonl", "settled");
  std::string hash = Hash("settled");
  auto staged = StageSnapshot(blobs_, file, hash, "jsonl");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(Read(*staged), "settled");
  EXPECT_TRUE(fs::exists(file)) << "the given file stays";
  auto again = StageSnapshot(blobs_, root_ + "/gone", hash, "jsonl");
  ASSERT_TRUE(again) << "an existing blob is returned without linking";
  EXPECT_EQ(*again, *staged);

  // The digits become part of a file name, so the form is strict: another algorithm, no digits,
  // path characters, upper-case hex and a digest one digit short are all refused.
  for (const std::string& bad : std::vector<std::string>{"md5:abc", "sha256:", "sha256:../../x",
                                                         "sha256:" + std::string(64, 'A'),
                                                         "sha256:" + std::string(63, 'a')}) {
    SCOPED_TRACE(bad);
    auto r = StageSnapshot(blobs_, file, bad, "jsonl");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stage snapshot: unsupported content hash " + base::Quote(bad));
  }
}

TEST_F(BlobStoreTest, GCRemovesOnlyOldUnreferencedFiles) {
  auto kept = PutBytes(blobs_, "kept", "");
  auto old = PutBytes(blobs_, "old", "");
  auto young = PutBytes(blobs_, "young", "");
  ASSERT_TRUE(kept && old && young);
  std::string temp = blobs_ + "/raw/tmp-abandoned";
  // This also creates raw/, which Write needs for the next file. The subdirectory itself must
  // survive the collection.
  fs::create_directories(blobs_ + "/raw/subdir");
  Write("blobs/raw/tmp-abandoned", "partial");
  base::Time now = base::Time::Unix(2'000'000'000);
  // Sets access and modification time alike, in whole seconds. A failed assertion leaves only the
  // lambda, not the test.
  auto set_mtime = [](const std::string& path, base::Time t) {
    struct timespec times[2] = {{t.UnixSeconds(), 0}, {t.UnixSeconds(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // With a minimum age of one hour, files two hours old are past the limit and the one aged a
  // minute is not.
  base::Time two_hours_ago = now.Add(-2 * base::kHour);
  set_mtime(kept->Path, two_hours_ago);
  set_mtime(old->Path, two_hours_ago);
  set_mtime(temp, two_hours_ago);
  set_mtime(young->Path, now.Add(-base::kMinute));

  // The reference is spelled through a symbolic link to the blob directory.
  std::string alias = root_ + "/alias";
  fs::create_directory_symlink(blobs_, alias);
  // The kept blob is old enough to go, so only this reference protects it, and a plain string
  // comparison with its real path would not match.
  std::string referenced = alias + "/sha256/" + fs::path(kept->Path).filename().string();
  testsupport::FakeClock clock(now);
  GCResult r = GC(blobs_, {referenced}, base::kHour, clock);
  ASSERT_TRUE(r.Status) << r.Status.error().message();
  EXPECT_EQ(r.Files, 2);
  // "old" has 3 bytes and the abandoned "partial" has 7; temporary files are collected and counted
  // like blobs.
  EXPECT_EQ(r.Bytes, 3 + 7);
  EXPECT_TRUE(fs::exists(kept->Path));
  EXPECT_TRUE(fs::exists(young->Path));
  EXPECT_FALSE(fs::exists(old->Path));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(blobs_ + "/raw/subdir"));

  // A blob directory that does not exist counts as empty, not as a listing failure.
  GCResult empty = GC(root_ + "/no-blobs", {}, base::kHour, clock);
  EXPECT_TRUE(empty.Status);
  EXPECT_EQ(empty.Files, 0);
}

}  // namespace
}  // namespace strovia::blobstore
