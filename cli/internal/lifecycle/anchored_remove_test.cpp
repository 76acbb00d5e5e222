/*
 * Runs the anchored removal on real temporary directories, covering the full removal, the
 * top-level refusals, the path opener and the boundary checks for device and mount. The tests take
 * a directory's identity with lstat, change the tree or the claimed identity, and then check both
 * the error text and what is still on disk.
 */
#include "cli/internal/lifecycle/anchored_remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/lifecycle/archive_guard.h"
#include "core/base/files.h"

namespace strovia::lifecycle {
namespace {

using clibase::testing::TempDir;
using ::testing::HasSubstr;

// A failed lstat is recorded by EXPECT but does not stop the test; the identity returned is then
// all zeros.
FileIdentity identityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Uses lstat, so a dangling link counts as existing. Any failure, not just a missing entry, reads
// as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The links lead into a second temporary directory; finding its contents intact afterwards is the
// proof that no link was followed.
TEST(RemoveArchiveAnchored, RemovesTreeAndUnlinksLinksWithoutFollowing) {
  TempDir t;
  TempDir outside;
  ASSERT_TRUE(base::WriteFile(outside / "keep.txt", "precious").has_value());
  ASSERT_TRUE(base::MkdirAll(outside / "keepdir").has_value());
  ASSERT_TRUE(base::WriteFile(outside / "keepdir/inner", "x").has_value());

  const std::string q = t / "data.deleting-42";
  ASSERT_TRUE(base::MkdirAll(q + "/blobs/ab/cd").has_value());
  ASSERT_TRUE(base::WriteFile(q + "/strovia.db", "db").has_value());
  ASSERT_TRUE(base::WriteFile(q + "/blobs/ab/cd/blob", "b").has_value());
  ASSERT_TRUE(base::MkdirAll(q + "/empty").has_value());
  ASSERT_EQ(::symlink((outside / "keep.txt").c_str(), (q + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (q + "/blobs/dir-link").c_str()), 0);
  // Neither a file nor a directory: it must go through the plain unlink without being opened.
  ASSERT_EQ(::mkfifo((q + "/fifo").c_str(), 0600), 0);

  auto st = removeArchiveAnchored(q, identityOf(q));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(exists(q));
  EXPECT_EQ(base::ReadFile(outside / "keep.txt").value(), "precious");
  EXPECT_TRUE(exists(outside / "keepdir/inner"));
  EXPECT_TRUE(exists(t.path()));  // the parent stays
}

// The listing is empty, so only the final checks and the removal of the directory itself run.
TEST(RemoveArchiveAnchored, EmptyQuarantineIsRemoved) {
  TempDir t;
  const std::string q = t / "d.deleting-1";
  ASSERT_TRUE(base::MkdirAll(q).has_value());
  ASSERT_TRUE(removeArchiveAnchored(q, identityOf(q)).has_value());
  EXPECT_FALSE(exists(q));
}

TEST(RemoveArchiveAnchored, RefusesBeforeRemovingAnything) {
  TempDir t;
  const std::string q = t / "d.deleting-1";
  ASSERT_TRUE(base::MkdirAll(q).has_value());
  ASSERT_TRUE(base::WriteFile(q + "/strovia.db", "db").has_value());
  // A rename keeps device and inode, so this identity moves along to "moved". As that directory
  // still exists, the new one at q cannot have the same inode.
  const FileIdentity original = identityOf(q);

  // Swapped for another directory after validation.
  ASSERT_EQ(::rename(q.c_str(), (t / "moved").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(q).has_value());
  ASSERT_TRUE(base::WriteFile(q + "/other", "x").has_value());
  auto st = removeArchiveAnchored(q, original);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "opened archive quarantine has a different filesystem identity");
  EXPECT_TRUE(exists(q + "/other"));

  // A quarantine that is itself a link is not opened.
  ASSERT_EQ(::symlink((t / "moved").c_str(), (t / "l.deleting-2").c_str()), 0);
  // The identity given is that of the link's target and would match, so the refusal has to come
  // from opening without following links.
  st = removeArchiveAnchored(t / "l.deleting-2", identityOf(t / "moved"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("open quarantined archive without following links: "));

  // A link in the parent path fails before anything is touched.
  ASSERT_EQ(::symlink(t.path().c_str(), (t / "via").c_str()), 0);
  // "via" leads back to the temporary directory, so the path names the right directory with the
  // right identity. Only the link in its parent makes it fail.
  st = removeArchiveAnchored(t / "via/moved", identityOf(t / "moved"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "open archive quarantine parent without symlinks: data directory path "
            "contains symbolic link " +
                t / "via");
  EXPECT_TRUE(exists(t / "moved/strovia.db"));
}

TEST(OpenDirectoryPathNoFollow, AbsoluteRealDirectoriesOnly) {
  TempDir t;
  ASSERT_TRUE(base::MkdirAll(t / "a/b").has_value());
  // Cleaning drops the "." and the trailing slash before the walk.
  auto fd = openDirectoryPathNoFollow(t / "a/./b/");
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  struct stat got {};
  ASSERT_EQ(::fstat(fd->get(), &got), 0);
  EXPECT_EQ(got.st_ino, identityOf(t / "a/b").Inode);

  auto rel = openDirectoryPathNoFollow("a/b");
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().message(), "directory path must be absolute");

  // A regular file fails because a directory is demanded, and a missing path fails no later than
  // the first stat.
  ASSERT_TRUE(base::WriteFile(t / "file", "").has_value());
  EXPECT_FALSE(openDirectoryPathNoFollow(t / "file").has_value());
  EXPECT_FALSE(openDirectoryPathNoFollow(t / "missing").has_value());
}

TEST(RemoveDirectoryContentsAt, RefusesDirectoryOnAnotherDeviceOrMount) {
  TempDir t;
  ASSERT_TRUE(base::MkdirAll(t / "q/sub").has_value());
  ASSERT_TRUE(base::WriteFile(t / "q/sub/f", "x").has_value());
  auto fd = openDirectoryPathNoFollow(t / "q");
  ASSERT_TRUE(fd.has_value());
  // Each case changes one of the two true values. The device is compared first, so the mount case
  // must claim the real device to reach the mount check.
  const dev_t device = identityOf(t / "q").Device;
  const std::optional<uint64_t> mount = mountIDOf(fd->get());
  struct Case {
    std::string name;
    ArchiveFilesystem claimed;  // where the archive is said to live
    std::string err;
  } cases[] = {
      {"another device",
       {.Device = device + 1, .MountID = mount},
       "refuse archive directory \"sub\" on a different filesystem device"},
      // What a bind mount inside the archive looks like: the same device,
      // another mount.
      {"another mount",
       {.Device = device, .MountID = mount.value_or(0) + 1},
       "refuse archive directory \"sub\" on a different mount"},
  };
  // Both cases use the same descriptor. That works because a refusal removes nothing and each
  // listing starts again from the beginning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a mount id the second case would claim 0 + 1 = 1, which nothing can be compared
    // with. Skipping ends the whole test, but that case is the last one.
    if (!mount && c.claimed.MountID) GTEST_SKIP() << "this system does not tell mount ids";
    auto st = removeDirectoryContentsAt(fd->get(), c.claimed);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_TRUE(exists(t / "q/sub/f")) << "nothing below it is touched";
  }
}

}  // namespace
}  // namespace strovia::lifecycle
