/*
 * Exercises the archive-root checks on real files in temporary directories. Modes are read back
 * from disk, refusals are mostly compared by their exact message, and links are set up to point at
 * otherwise valid targets, so that a refusal can only come from the link itself. The table at the
 * end builds one directory per outcome of the install check and runs them all against a temporary
 * HOME.
 */
#include "cli/internal/lifecycle/archive_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"

namespace strovia::lifecycle {
namespace {

using clibase::testing::TempDir;

// Uses lstat so that a link would show its own mode, and keeps the set-id and sticky bits, so that
// an unexpected one fails the comparison.
mode_t permOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(EnsurePrivateDirectory, CreatesTightensAndRefusesLinks) {
  TempDir t;
  ASSERT_TRUE(ensurePrivateDirectory(t / "a/b").has_value());
  EXPECT_EQ(permOf(t / "a/b"), 0700u);

  ASSERT_TRUE(base::MkdirAll(t / "open", 0755).has_value());
  ::chmod((t / "open").c_str(), 0755);
  // The directory is at 0755 whatever the umask, thanks to the chmod above, so this call has to
  // narrow it.
  ASSERT_TRUE(ensurePrivateDirectory(t / "open").has_value());
  EXPECT_EQ(permOf(t / "open"), 0700u);

  ASSERT_EQ(::symlink((t / "open").c_str(), (t / "link").c_str()), 0);
  auto st = ensurePrivateDirectory(t / "link");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), t / "link" + " must be a real directory");

  ASSERT_TRUE(base::WriteFile(t / "file", "x").has_value());
  // Only the failure is asserted, not its text, as creating the directory may fail before the
  // check for a real directory is reached.
  EXPECT_FALSE(ensurePrivateDirectory(t / "file").has_value());
}

TEST(ArchiveRootMarker, WritesKeepsAndRefuses) {
  TempDir t;
  const std::string marker = t / ".strovia-archive-root";
  ASSERT_TRUE(ensureArchiveRootMarker(t.path()).has_value());
  EXPECT_EQ(base::ReadFile(marker).value(), "strovia-local-archive-v1\n");
  EXPECT_EQ(permOf(marker), 0600u);
  EXPECT_TRUE(validArchiveRootMarker(t.path()));

  ::chmod(marker.c_str(), 0644);
  // The second call finds a valid marker and takes the path that only resets the mode, from 0644
  // back to 0600.
  ASSERT_TRUE(ensureArchiveRootMarker(t.path()).has_value());
  EXPECT_EQ(permOf(marker), 0600u);

  struct Case {
    const char* name;
    std::string content;
  };
  // The comparison covers the whole content: the marker has 25 bytes with its line feed, so the
  // first case is one byte short, and the second starts with a full marker but goes on after it.
  for (const Case& c : std::vector<Case>{{"no line feed", "strovia-local-archive-v1"},
                                         {"second line", "strovia-local-archive-v1\nmore\n"},
                                         {"empty", ""}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFile(marker, c.content).has_value());
    EXPECT_FALSE(validArchiveRootMarker(t.path()));
    auto st = ensureArchiveRootMarker(t.path());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "existing marker has unexpected contents");
    EXPECT_EQ(base::ReadFile(marker).value(), c.content);  // never overwritten
  }

  // A link to a valid marker is not a marker.
  TempDir other;
  ASSERT_TRUE(ensureArchiveRootMarker(other.path()).has_value());
  // The marker left by the loop must go first, since symlink fails when the name already exists.
  ASSERT_TRUE(base::Remove(marker).has_value());
  ASSERT_EQ(::symlink((other / ".strovia-archive-root").c_str(), marker.c_str()), 0);
  EXPECT_FALSE(validArchiveRootMarker(t.path()));
  auto st = ensureArchiveRootMarker(t.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "existing marker is not a regular file");
}

TEST(RegularArchiveDatabase, OnlyARegularFile) {
  TempDir t;
  EXPECT_FALSE(regularArchiveDatabase(t.path()));
  // Empty files are enough here, because the check looks at the file type and never opens the
  // database.
  ASSERT_TRUE(base::WriteFile(t / "real.db", "").has_value());
  ASSERT_EQ(::symlink((t / "real.db").c_str(), (t / "strovia.db").c_str()), 0);
  EXPECT_FALSE(regularArchiveDatabase(t.path()));
  ASSERT_TRUE(base::Remove(t / "strovia.db").has_value());
  ASSERT_TRUE(base::WriteFile(t / "strovia.db", "").has_value());
  EXPECT_TRUE(regularArchiveDatabase(t.path()));
}

TEST(SamePath, CleansAndResolvesAgainstWorkingDirectory) {
  TempDir t;
  clibase::testing::ScopedCwd cwd(t.path());
  // The relative path is joined to the working directory and cleaned to b inside it. The directory
  // a does not exist, which shows that the comparison is purely textual.
  EXPECT_TRUE(samePath("a/../b/", t / "b"));
  EXPECT_TRUE(samePath("/x//y/.", "/x/y"));
  EXPECT_FALSE(samePath("/x/y", "/x/Y"));
}

TEST(ValidateArchiveRootForInstall, Table) {
  TempDir home;
  // Points the default location into a temporary directory, so the result does not depend on the
  // home of whoever runs the test.
  clibase::testing::ScopedEnv env("HOME", home.path());
  TempDir t;
  ASSERT_TRUE(base::MkdirAll(t / "empty").has_value());
  ASSERT_TRUE(base::MkdirAll(t / "unrelated").has_value());
  ASSERT_TRUE(base::WriteFile(t / "unrelated/notes.txt", "x").has_value());
  ASSERT_TRUE(base::MkdirAll(t / "withdb").has_value());
  ASSERT_TRUE(base::WriteFile(t / "withdb/strovia.db", "").has_value());
  // The extra file here, and the one beside the marker below, show that foreign entries do not
  // matter once the database or marker is found.
  ASSERT_TRUE(base::WriteFile(t / "withdb/other", "").has_value());
  ASSERT_TRUE(base::MkdirAll(t / "marked").has_value());
  ASSERT_TRUE(ensureArchiveRootMarker(t / "marked").has_value());
  ASSERT_TRUE(base::WriteFile(t / "marked/other", "").has_value());
  ASSERT_TRUE(base::WriteFile(t / "plainfile", "").has_value());
  ASSERT_EQ(::symlink((t / "withdb").c_str(), (t / "linked").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(t / "tomb").has_value());
  // The two traces of a deletion are tested apart: tomb has only the pending file, whose content
  // names the place to recover, while quar has only a sibling directory with the .deleting-
  // suffix.
  ASSERT_TRUE(base::WriteFile(t / "tomb.deletion-pending", t / "tomb.deleting-9\n").has_value());
  ASSERT_TRUE(base::MkdirAll(t / "quar").has_value());
  ASSERT_TRUE(base::MkdirAll(t / "quar.deleting-12").has_value());

  struct Case {
    std::string path;
    std::string want_error;  // empty: accepted
  };
  // The default location is accepted although it was never created. The trailing slash of withdb/
  // is cleaned away first. For linked/sub the message names the link, not the missing entry below
  // it.
  const std::vector<Case> cases = {
      {home / ".strovia", ""},
      {t / "missing", ""},
      {t / "empty", ""},
      {t / "withdb/", ""},
      {t / "marked", ""},
      {t / "unrelated",
       "refuse non-empty custom data directory without .strovia-archive-root or strovia.db"},
      {t / "plainfile", "custom data directory must be a real directory"},
      {t / "linked", "data directory path contains symbolic link " + t / "linked"},
      {t / "linked/sub", "data directory path contains symbolic link " + t / "linked"},
      {t / "tomb", "archive deletion requires recovery at " + t / "tomb.deleting-9" +
                       "; resolve it before reinstalling"},
      {t / "quar", "archive deletion requires recovery at " + t / "quar.deleting-12" +
                       "; resolve it before reinstalling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = validateArchiveRootForInstall(c.path);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // Stops the test here if the path was accepted, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace strovia::lifecycle
