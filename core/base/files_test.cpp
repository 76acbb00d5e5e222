/*
 * Runs the file helpers and FileLock against real directories, each test inside its own TempDir.
 * The atomic-write tests check content, permissions and the complete list of names left behind, so
 * a forgotten temporary file fails them. Failures are provoked with real obstacles such as a
 * directory in the way, a missing parent or a blocked write, and are then told apart by message,
 * sentinel and commit marker. The lock tests take several locks on one path within a single
 * process.
 */
#include "core/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/files_testing.h"
#include "core/base/lock.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::base {
namespace {

using testsupport::TempDir;

// Keeps the permission bits and drops the file type. The Stat result is not checked, so the path
// must exist.
mode_t PermissionsOf(const std::string& path) { return Stat(path)->mode & 07777; }

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  // Directory iteration has no promised order, so comparisons need the sort.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Files, AtomicWriteIsPrivateAndLeavesNoTmp) {
  TempDir dir;
  const std::string file = dir.Path("state.json");
  ASSERT_TRUE(WriteFileAtomic(file, "one"));
  ASSERT_TRUE(WriteFileAtomic(file, "two", {.mode = 0644, .sync = false}));
  EXPECT_EQ(*ReadFile(file), "two");
  EXPECT_EQ(PermissionsOf(file), 0644u) << "the mode asked for, whatever the umask";
  // Without options the mode is 0600 again: each write makes a new file and takes nothing over
  // from the 0644 one it replaces.
  ASSERT_TRUE(WriteFileAtomic(file, "three"));
  EXPECT_EQ(PermissionsOf(file), 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(Files, AtomicWriteNeverGoesThroughWhatIsPlantedBesideIt) {
  TempDir dir;
  const std::string file = dir.Path("state.json");
  const std::string victim = dir.Path("victim");
  ASSERT_TRUE(WriteFile(victim, "untouched"));
  // The old fixed temporary name, taken by a link and by a directory.
  ASSERT_EQ(::symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
  // The inner "keep" makes "other.json.tmp" a directory with content, which neither unlink nor
  // rmdir could clear away.
  ASSERT_TRUE(MkdirAll(dir.Path("other.json.tmp/keep")));
  ASSERT_TRUE(WriteFileAtomic(file, "new"));
  ASSERT_TRUE(WriteFileAtomic(dir.Path("other.json"), "also new"));
  EXPECT_EQ(*ReadFile(file), "new");
  EXPECT_EQ(*ReadFile(dir.Path("other.json")), "also new");
  EXPECT_EQ(*ReadFile(victim), "untouched");
  EXPECT_TRUE(Lstat(file + ".tmp")->IsSymlink());
  // Both planted entries are still there and no random temporary name has been added.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"other.json", "other.json.tmp", "state.json",
                                      "state.json.tmp", "victim"}));
}

TEST(Files, ConcurrentAtomicWritersNeverMix) {
  TempDir dir;
  const std::string file = dir.Path("state.json");
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char c : std::string("abcd")) {
    // The letter is captured by value because the loop variable changes with each turn; the rest
    // is captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, c] {
      // Each writer repeats a single letter, so a file mixed from two writers would hold two
      // different letters. Four writers of 40 rounds make 160 replacements of the same file.
      const std::string text(64 * 1024, c);
      for (int i = 0; i < 40; ++i) {
        if (!WriteFileAtomic(file, text, {.sync = false})) ++failures;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = *ReadFile(file);
  ASSERT_EQ(got.size(), 64u * 1024);
  // Finds the first character that differs from the first one; npos means that the whole file came
  // from one writer.
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "one writer's content, whole";
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(Files, AtomicWriteFailuresRemoveTheirTemporaryAndTellTheStep) {
  TempDir dir;
  // The target is a non-empty directory, so the rename fails: the commit step.
  const std::string target = dir.Path("busy");
  ASSERT_TRUE(MkdirAll(filepath::Join(target, "inner")));
  auto commit = WriteFileAtomic(target, "data");
  ASSERT_FALSE(commit);
  // The message names the temporary file, not the target, so the prefix ends at the dot before the
  // random part.
  EXPECT_TRUE(HasPrefix(commit.error().message(), "rename " + target + "."))
      << commit.error().message();
  EXPECT_TRUE(IsAtomicCommitFailure(commit.error()));
  // The marker wraps the errno error, so both payloads can be found on the one chain.
  EXPECT_TRUE(As<PathError>(commit.error()) != nullptr);

  // The temporary file cannot be written: the write step, the old file kept.
  const std::string file = dir.Path("state.json");
  ASSERT_TRUE(WriteFileAtomic(file, "old"));
  // Declared outside the block so that the checks run after `full` has been destroyed.
  Status write;
  {
    testing::NoFileGrowth full;
    write = WriteFileAtomic(file, "new");
  }
  ASSERT_FALSE(write);
  EXPECT_TRUE(HasPrefix(write.error().message(), "write " + file + ".")) << write.error().message();
  // Writing the temporary file comes before the commit step, so this error has no marker and "old"
  // is still in place.
  EXPECT_FALSE(IsAtomicCommitFailure(write.error()));
  EXPECT_EQ(*ReadFile(file), "old");

  // The parent is missing, so opening the temporary file already fails: ErrNotExist and no marker.
  auto nowhere = WriteFileAtomic(dir.Path("missing/state.json"), "x");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(Is(nowhere.error(), ErrNotExist));
  EXPECT_FALSE(IsAtomicCommitFailure(nowhere.error()));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"busy", "state.json"}));
}

TEST(Files, ErrorsNameTheOperationAndUnwrap) {
  TempDir dir;
  auto missing = ReadFile(dir.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("nope") + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // The star matters: Exists gives a Result<bool>, and without it the test would ask whether the
  // call succeeded, not what it answered.
  EXPECT_FALSE(*Exists(dir.Path("nope")));
  EXPECT_TRUE(Is(Stat(dir.Path("nope")).error(), ErrNotExist));
  EXPECT_TRUE(Is(Remove(dir.Path("nope")).error(), ErrNotExist));
}

TEST(Files, MkdirAll) {
  TempDir dir;
  const std::string deep = dir.Path("a/b/c");
  ASSERT_TRUE(MkdirAll(deep));
  EXPECT_TRUE(Stat(deep)->IsDir());
  EXPECT_EQ(PermissionsOf(deep), 0700u);
  // Parents made on the way get the same mode as the last directory.
  EXPECT_EQ(PermissionsOf(dir.Path("a")), 0700u);
  EXPECT_TRUE(MkdirAll(deep));  // already there

  ASSERT_TRUE(WriteFile(dir.Path("file"), "x"));
  auto st = MkdirAll(dir.Path("file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir.Path("file") + ": not a directory");
  // Stat on "file/sub" fails, so the parent "file" is tried first and is refused as a
  // non-directory.
  EXPECT_FALSE(MkdirAll(dir.Path("file/sub")));
}

TEST(Files, MkdirTempMakesAFreshPrivateDirectoryEachTime) {
  TempDir dir;
  // A name that another account could have planted beside it is no obstacle.
  ASSERT_TRUE(MkdirAll(dir.Path("build-")));
  auto a = MkdirTemp(dir.path(), "build-");
  auto b = MkdirTemp(dir.path(), "build-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(dir.Path("build-")));
  // Six is the number of X's that MkdirTemp appends to the prefix.
  EXPECT_EQ(a->size(), dir.Path("build-").size() + 6);
  EXPECT_EQ(PermissionsOf(*a), 0700u);
  auto missing = MkdirTemp(dir.Path("nope"), "x-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST(Files, ReadWriteSyncRemove) {
  TempDir dir;
  // 300 KiB is more than four of ReadAll's 64 KiB buffers, so the read takes at least five rounds.
  // The NUL byte shows that the content is handled by length and not as a C string.
  std::string big(300 * 1024, 'z');
  big[12345] = '\0';
  const std::string file = dir.Path("big");
  ASSERT_TRUE(WriteFile(file, big));
  EXPECT_EQ(*ReadFile(file), big);
  EXPECT_EQ(Stat(file)->size, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(Stat(file)->IsRegular());
  EXPECT_TRUE(SyncFile(file));
  EXPECT_TRUE(SyncDir(dir.path()));
  EXPECT_TRUE(Remove(file));
  EXPECT_FALSE(*Exists(file));

  ASSERT_TRUE(MkdirAll(dir.Path("t/u")));
  ASSERT_TRUE(WriteFile(dir.Path("t/u/f"), "x"));
  // Remove takes only empty directories, and "t" still holds "u".
  EXPECT_FALSE(Remove(dir.Path("t")));  // not empty
  EXPECT_TRUE(RemoveAll(dir.Path("t")));
  EXPECT_FALSE(*Exists(dir.Path("t")));
  EXPECT_TRUE(RemoveAll(dir.Path("t")));  // missing is fine
}

TEST(Lock, SharedLocksCoexistExclusiveDoesNot) {
  TempDir dir;
  const std::string path = dir.Path("archive.lock");
  auto first = FileLock::TryShared(path);
  ASSERT_TRUE(first);
  // Even within one process the second shared lock is a separate holder, which the unlock steps
  // below depend on.
  auto second = FileLock::TryShared(path);
  ASSERT_TRUE(second) << second.error().message();

  auto exclusive = FileLock::TryExclusive(path);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(Is(exclusive.error(), ErrLocked));

  first->Unlock();
  // One shared holder is left, so exclusive access is still refused; only after the second Unlock
  // does it succeed.
  EXPECT_FALSE(FileLock::TryExclusive(path));
  second->Unlock();
  auto now = FileLock::TryExclusive(path);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->Held());
  EXPECT_FALSE(FileLock::TryShared(path));
  EXPECT_EQ(PermissionsOf(path), 0600u);
}

TEST(Lock, ReleasedWhenDestroyedOrMoved) {
  TempDir dir;
  const std::string path = dir.Path("l");
  {
    auto held = FileLock::TryExclusive(path);
    ASSERT_TRUE(held);
    // `held` is still in scope but no longer owns the lock. The refusal below shows that the move
    // did not release it, and the end of the block does.
    FileLock moved = std::move(*held);
    EXPECT_TRUE(moved.Held());
    EXPECT_FALSE(FileLock::TryShared(path));
  }
  EXPECT_TRUE(FileLock::TryExclusive(path));
  // The lock file cannot be created without its directory, which is reported as ErrNotExist and
  // not as ErrLocked.
  auto bad = FileLock::TryShared(dir.Path("missing/dir/l"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrNotExist));
}

}  // namespace
}  // namespace strovia::base
