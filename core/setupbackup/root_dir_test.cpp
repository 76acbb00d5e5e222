/*
 * Checks, in real temporary directories, that RootDir keeps lookups inside the directory it opened
 * and that WriteAtomic creates new entries without replacing old ones. The first test tries
 * dotted, absolute and linked paths and then a plainly missing one, so that the two kinds of
 * failure stay distinct under IsNoEntry. The second writes one File three times, changing only its
 * path: over a file, over a link and to a free name.
 */
#include "core/setupbackup/root_dir.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/context.h"
#include "core/setupbackup/test_fs.h"

namespace strovia::setupbackup::internal {
namespace {

using testing::Mkdir;
using testing::Put;
using testing::Read;
using testing::Symlink;
using testing::TempDir;

TEST(RootDirTest, NeverResolvesOutsideTheDirectory) {
  TempDir outside;
  Put(outside, "x/secret", "outside");
  TempDir dir;
  Symlink(dir, "link", outside / "x");
  Mkdir(dir, "real");
  RootDir root = RootDir::Open(dir.path()).value();

  // These leave by a leading "..", by climbing past a real subdirectory, and by an absolute path.
  // "real/../../x" goes down one level and up two, so it ends beside the directory.
  for (const char* rel : {"../x", "real/../../x", "/etc/passwd"}) {
    SCOPED_TRACE(rel);
    auto st = root.Lstat(rel);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrPathEscapes)) << st.error().message();
    auto made = root.MkdirAll(std::string(rel) + "/d", 0700);
    ASSERT_FALSE(made);
    EXPECT_TRUE(base::Is(made.error(), ErrPathEscapes)) << made.error().message();
  }

  // A link met on the way is a failure, never "does not exist", and never followed.
  auto through = root.OpenRead("link/secret");
  ASSERT_FALSE(through);
  EXPECT_FALSE(IsNoEntry(through.error())) << through.error().message();
  EXPECT_FALSE(root.MkdirAll("link/new", 0700));
  EXPECT_FALSE(root.ReadDir("link"));
  auto missing = base::Exists(outside / "x/new");
  EXPECT_TRUE(missing && !*missing);

  // Here "real" exists and "none" does not, so a missing parent counts as no entry, unlike the
  // link above.
  auto gone = root.Lstat("real/none/deeper");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoEntry(gone.error()));

  // Missing parents pass this check, while a link among them fails with the exact sentinel.
  EXPECT_TRUE(CheckParents(root, "real/none/deeper"));
  auto link_check = CheckParents(root, "link/secret");
  ASSERT_FALSE(link_check);
  EXPECT_TRUE(link_check.error().SameAs(ErrSymlinkDestination));
}

TEST(WriteAtomicTest, NeverReplacesAnExistingEntryAndLeavesNoTemporaryFile) {
  TempDir dir;
  Put(dir, "skills/a.md", "mine", 0644);
  // The link dangles, so an existence test that follows links would take the name for free.
  Symlink(dir, "skills/b.md", dir / "skills/nowhere");
  RootDir root = RootDir::Open(dir.path()).value();

  File f;
  f.Data = Bytes("theirs");
  f.Checksum = "unused";
  f.Size = 6;
  f.Mode = 0755;
  f.Path = "skills/a.md";
  base::Status over_file = WriteAtomic(base::Context::Background(), root, f);
  ASSERT_FALSE(over_file);
  EXPECT_TRUE(IsExists(over_file.error())) << over_file.error().message();
  EXPECT_EQ(Read(dir, "skills/a.md"), "mine");

  f.Path = "skills/b.md";
  base::Status over_link = WriteAtomic(base::Context::Background(), root, f);
  ASSERT_FALSE(over_link);
  EXPECT_TRUE(over_link.error().SameAs(ErrSymlinkDestination)) << over_link.error().message();
  auto dangling = base::Exists(dir / "skills/nowhere");
  EXPECT_TRUE(dangling && !*dangling);

  f.Path = "skills/c.md";
  base::Status written = WriteAtomic(base::Context::Background(), root, f);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(Read(dir, "skills/c.md"), "theirs");
  EXPECT_EQ(testing::PermBits(dir, "skills/c.md"), 0711u);

  auto entries = root.ReadDir("skills");
  ASSERT_TRUE(entries) << entries.error().message();
  // A leftover temporary file would add a fourth name to this listing.
  std::string names;
  for (const DirEntry& e : *entries) names += e.name + " ";
  EXPECT_EQ(names, "a.md b.md c.md ");
}

}  // namespace
}  // namespace strovia::setupbackup::internal
