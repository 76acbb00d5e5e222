/*
 * Checks the deletion marks against real files in a temporary directory: how a tombstone is
 * written and read, how a quarantine is found, and how either one blocks the archive. Tests plant
 * a mark by hand or through the writer, then compare the lookup's text with the refusal built from
 * it.
 */
#include "cli/internal/lifecycle/deletion.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"

namespace strovia::lifecycle {
namespace {

using clibase::testing::TempDir;

TEST(ArchiveDeletionPendingTest, ReadsTheTombstone) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const std::string tombstone = d + ".deletion-pending";
  // With no tombstone the result is a success holding "", not an error.
  EXPECT_EQ(*readArchiveDeletionPending(d), "");

  struct Case {
    std::string content, want;
  } cases[] = {
      {"/q/data.deleting-42\n", "/q/data.deleting-42"},
      {"  /q/x  \n\n", "/q/x"},
      {"", tombstone},
      {" \n", tombstone},
  };
  // The rounds share one tombstone path, each replacing the content before it. Blank content must
  // yield the tombstone's own path, so that the refusal still names something to recover.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(base::WriteFile(tombstone, c.content).has_value());
    EXPECT_EQ(*readArchiveDeletionPending(d), c.want);
    EXPECT_EQ(requireArchiveDeletionComplete(d).error().message(),
              "archive deletion requires recovery at " + c.want);
  }
}

TEST(ArchiveDeletionPendingTest, TombstoneMustBeARegularFile) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const std::string tombstone = d + ".deletion-pending";
  // The target is a regular file with usable content, so the link alone can cause the refusal.
  ASSERT_TRUE(base::WriteFile(tmp / "target", "/q\n").has_value());
  ASSERT_EQ(::symlink((tmp / "target").c_str(), tombstone.c_str()), 0);
  const std::string want = "archive deletion tombstone is not a regular file: " + tombstone;
  EXPECT_EQ(readArchiveDeletionPending(d).error().message(), want);
  EXPECT_EQ(requireArchiveDeletionComplete(d).error().message(), want);

  ASSERT_TRUE(base::Remove(tombstone).has_value());
  // A directory at that name gets the same message as the link.
  ASSERT_TRUE(base::MkdirAll(tombstone).has_value());
  EXPECT_EQ(readArchiveDeletionPending(d).error().message(), want);
}

TEST(ArchiveDeletionPendingTest, WriteIsExclusiveAndPrivate) {
  TempDir tmp;
  const std::string tombstone = tmp / "data.deletion-pending";
  ASSERT_TRUE(writeArchiveDeletionPending(tombstone, tmp / "data.deleting-7").has_value());
  EXPECT_EQ(*base::ReadFile(tombstone), tmp / "data.deleting-7\n");
  struct stat st {};
  ASSERT_EQ(::stat(tombstone.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The round trip drops the line feed that the writer added.
  EXPECT_EQ(*readArchiveDeletionPending(tmp / "data"), tmp / "data.deleting-7");

  auto again = writeArchiveDeletionPending(tombstone, "/other");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(
      again.error().message().starts_with("create archive deletion tombstone " + tombstone + ": "))
      << again.error().message();
  // The added message must keep the cause, so that callers can still recognise an existing
  // tombstone.
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist));
  EXPECT_EQ(*base::ReadFile(tombstone), tmp / "data.deleting-7\n");
}

TEST(ArchiveDeletionPendingTest, FailedWriteLeavesNoTombstone) {
  // A child process whose file-size limit is zero: the tombstone is created,
  // its write fails, and it must be removed again.
  TempDir tmp;
  const std::string tombstone = tmp / "data.deletion-pending";
  // The limit is set in a child because it would also stop the test process from writing files.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // SIGXFSZ would kill the child by default; ignored, it lets the write fail with an error. _exit
  // skips destructors, so the child does not remove the parent's TempDir. Exit code 10 means that
  // the write succeeded.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto st = writeArchiveDeletionPending(tombstone, "/q");
    ::_exit(st.has_value() ? 10 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was expected to fail";
  EXPECT_FALSE(*base::Exists(tombstone));
}

TEST(ArchiveDeletionQuarantineTest, FirstMatchingEntryByName) {
  TempDir tmp;
  const std::string d = tmp / "data";
  EXPECT_EQ(*findArchiveDeletionQuarantine(d), "");
  // A missing parent directory holds no quarantine, so this is "" as well.
  EXPECT_EQ(*findArchiveDeletionQuarantine(tmp / "missing/data"), "");

  ASSERT_TRUE(base::MkdirAll(d).has_value());
  ASSERT_TRUE(base::WriteFile(tmp / "data.deletingX", "").has_value());    // no dash: not a match
  ASSERT_TRUE(base::WriteFile(tmp / "other.deleting-1", "").has_value());  // another directory's
  EXPECT_EQ(*findArchiveDeletionQuarantine(d), "");
  EXPECT_TRUE(requireArchiveDeletionComplete(d).has_value());

  ASSERT_TRUE(base::MkdirAll(tmp / "data.deleting-9").has_value());
  // Names are compared as text: "data.deleting-10" comes before "data.deleting-9" because '1'
  // sorts before '9'.
  ASSERT_TRUE(base::WriteFile(tmp / "data.deleting-10", "").has_value());  // any kind, any suffix
  EXPECT_EQ(*findArchiveDeletionQuarantine(d), tmp / "data.deleting-10");
  EXPECT_EQ(requireArchiveDeletionComplete(d).error().message(),
            "archive deletion requires recovery at " + (tmp / "data.deleting-10"));
}

TEST(ArchiveDeletionCompleteTest, ResolvesTheTypedPath) {
  TempDir tmp;
  clibase::testing::ScopedCwd cwd(tmp.path());
  // The mark lies beside tmp/data, and is found only if the blanks, the "./" and the trailing
  // slash are all removed from the typed path.
  ASSERT_TRUE(base::WriteFile(tmp / "data.deletion-pending", "/q\n").has_value());
  EXPECT_EQ(requireArchiveDeletionComplete("  ./data/ ").error().message(),
            "archive deletion requires recovery at /q");
  // A blank path fails while it is resolved, before any mark is looked for.
  EXPECT_EQ(requireArchiveDeletionComplete(" ").error().message(), "path is required");
}

}  // namespace
}  // namespace strovia::lifecycle
