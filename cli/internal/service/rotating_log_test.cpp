/*
 * Exercises the log writer on real files in a scratch directory, checking names, contents and
 * permission bits after each step. Most tests lay down files from an earlier run with put, create
 * a writer with open, write, and read the generations back. The small bounds let file contents be
 * worked out by hand. The last test shares one writer among threads and rebuilds the stream from
 * its generations.
 */
#include "cli/internal/service/rotating_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"

namespace strovia::service {
namespace {

using clibase::testing::TempDir;

// The marker keeps a missing file distinct from an empty one in comparisons.
std::string read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }
bool LogExists(const std::string& path) { return *base::Exists(path); }
// Returns 0 when stat fails, which matches none of the expected modes; the mask drops the file
// type bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class RotatingLogTest : public ::testing::Test {
 protected:
  std::string log() const { return tmp_ / "log/daemon.out.log"; }
  std::string gen(int n) const { return log() + "." + std::to_string(n); }
  // Returns null after recording the failure.
  std::unique_ptr<rotatingLogWriter> open(int64_t bound, int64_t generations) {
    auto w = newRotatingLogWriter(log(), bound, generations);
    EXPECT_TRUE(w.has_value()) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // The default mode is wider than 0600, so a later check for 0600 shows that the writer narrowed
  // it. The chmod sets the exact mode whatever the umask did at creation.
  void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(base::MkdirAll(tmp_ / "log").has_value());
    ASSERT_TRUE(base::WriteFile(path, content, mode).has_value());
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  TempDir tmp_;
};

TEST_F(RotatingLogTest, AWriteFillsTheActiveFileRotatesAndGoesOn) {
  // The daemon's default bound: 4 MiB already there, 3 MiB written.
  constexpr int64_t kMiB = 1 << 20;
  put(log(), std::string(4 * kMiB, 'a'));
  auto w = open(5 * kMiB, 3);
  // The first 1 MiB fills the file up to 5 MiB, the rotation moves it to ".1", and the remaining 2
  // MiB start the new file.
  auto [n, st] = w->Write(std::string(3 * kMiB, 'b'));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(n, static_cast<size_t>(3 * kMiB));
  EXPECT_EQ(read(gen(1)), std::string(4 * kMiB, 'a') + std::string(kMiB, 'b'));
  EXPECT_EQ(read(log()), std::string(2 * kMiB, 'b'));
  EXPECT_EQ(w->size(), 2 * kMiB);
}

TEST_F(RotatingLogTest, RepeatedRotationKeepsTheNewestGenerations) {
  auto w = open(4, 3);
  // The first chunk fills the file, and each of the five after it rotates before writing. Three
  // generations hold "5555", "4444" and "3333"; the two oldest chunks are gone.
  for (const char* chunk : {"1111", "2222", "3333", "4444", "5555", "66"}) {
    ASSERT_TRUE(w->Write(chunk).second.has_value());
  }
  EXPECT_EQ(read(log()), "66");
  EXPECT_EQ(read(gen(1)), "5555");
  EXPECT_EQ(read(gen(2)), "4444");
  EXPECT_EQ(read(gen(3)), "3333");
  EXPECT_FALSE(LogExists(gen(4)));
  EXPECT_EQ(modeOf(log()), 0600u);
  EXPECT_EQ(modeOf(gen(3)), 0600u);

  // A line may be split between two files, and no file exceeds the bound.
  ASSERT_TRUE(w->Write("abcdefghij").second.has_value());
  // The active file held "66" and had room for "ab". The next four bytes fill a second file and
  // the last four a third, so two rotations move "66ab" to ".2".
  EXPECT_EQ(read(gen(2)), "66ab");
  EXPECT_EQ(read(gen(1)), "cdef");
  EXPECT_EQ(read(log()), "ghij");
  ASSERT_TRUE(w->Close().has_value());
  // The file was full when closed, so this write fails inside rotate, before any byte goes out.
  auto [n, st] = w->Write("x");
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(st.has_value());
}

TEST_F(RotatingLogTest, RotationWithAMissingGenerationStillShifts) {
  put(gen(1), "old1");
  // With ".2" absent, ".3" is removed and nothing is renamed into its place, while ".1" still
  // moves to ".2".
  put(gen(3), "old3");
  auto w = open(4, 3);
  ASSERT_TRUE(w->Write("abcdXY").second.has_value());
  EXPECT_EQ(read(log()), "XY");
  EXPECT_EQ(read(gen(1)), "abcd");
  EXPECT_EQ(read(gen(2)), "old1");
  EXPECT_FALSE(LogExists(gen(3))) << "the oldest is dropped";
}

TEST_F(RotatingLogTest, OpeningBringsEarlierFilesWithinTheCurrentBounds) {
  put(log(), "0123456789abcdefghij");  // twice the bound
  put(gen(2), "short");
  put(gen(7), "from a larger setting");
  put(log() + ".x", "not a generation");
  // Matches the name prefix, but "3.bak" is not a number, so the cleanup has to leave it alone.
  put(log() + ".3.bak", "not a generation either");
  auto w = open(10, 3);
  EXPECT_EQ(read(log()), "abcdefghij") << "the newest bytes stay";
  EXPECT_EQ(modeOf(log()), 0600u);
  EXPECT_EQ(read(gen(2)), "short");
  EXPECT_EQ(modeOf(gen(2)), 0600u);
  EXPECT_FALSE(LogExists(gen(7)));
  EXPECT_TRUE(LogExists(log() + ".x"));
  EXPECT_TRUE(LogExists(log() + ".3.bak"));
  // No temporary file of the trim is left.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "log"))
    names.insert(e.path().filename());
  // Comparing the whole listing also catches names that nobody thought to check, such as a
  // leftover dot file.
  EXPECT_EQ(names, (std::set<std::string>{"daemon.out.log", "daemon.out.log.2", "daemon.out.log.x",
                                          "daemon.out.log.3.bak"}));
  EXPECT_EQ(modeOf(tmp_ / "log"), 0700u);
  // Appends after what is there.
  ASSERT_TRUE(w->Write("K").second.has_value());
  // The trimmed file holds exactly 10 bytes, the bound, so even one byte more rotates first.
  EXPECT_EQ(read(gen(1)), "abcdefghij");
  EXPECT_EQ(read(log()), "K");
}

TEST_F(RotatingLogTest, LinksAndBadBoundsAreRefused) {
  put(tmp_ / "elsewhere", "target");
  ASSERT_TRUE(base::MkdirAll(tmp_ / "log").has_value());
  ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), log().c_str()), 0);
  auto w = newRotatingLogWriter(log(), 10, 3);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "log path " + log() + " is not a regular file");
  // The refusal must come before any write or truncation reaches the link's target.
  EXPECT_EQ(read(tmp_ / "elsewhere"), "target");
  ASSERT_EQ(::unlink(log().c_str()), 0);
  // The active path is now missing, which Create accepts, so the loop goes on to ".1" and refuses
  // the link there.
  ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), gen(1).c_str()), 0);
  w = newRotatingLogWriter(log(), 10, 3);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "log path " + gen(1) + " is not a regular file");

  EXPECT_EQ(newRotatingLogWriter(log(), 0, 3).error().message(), "max bytes must be positive");
  EXPECT_EQ(newRotatingLogWriter(log(), 10, 0).error().message(), "generations must be positive");
}

TEST_F(RotatingLogTest, ConcurrentWritersNeverInterleaveACall) {
  // Four threads make 50 calls of 8 bytes: 1600 bytes, or 25 files of 64. The active file and 20
  // generations keep 21 of them, so the four oldest are dropped.
  auto w = open(64, 20);
  std::vector<std::thread> threads;
  for (char c : {'a', 'b', 'c', 'd'}) {
    threads.emplace_back([&w, c] {
      for (int i = 0; i < 50; ++i) (void)w->Write(std::string(8, c));
    });
  }
  for (auto& t : threads) t.join();
  // 1600 bytes in files of 64 bytes: each 8-byte call sits whole in one file.
  std::string all;
  // Runs from the highest number down, which is oldest to newest, so the pieces join in the order
  // they were written.
  for (int n = 20; n >= 1; --n) all += base::ReadFile(gen(n)).value_or("");
  all += read(log());
  ASSERT_EQ(all.size(), 64u * 21u);
  // 64 is a multiple of 8, so no call is split by a rotation and each step of 8 starts at a call's
  // first byte.
  for (size_t i = 0; i < all.size(); i += 8) {
    EXPECT_EQ(all.substr(i, 8), std::string(8, all[i])) << "at " << i;
  }
}

}  // namespace
}  // namespace strovia::service
