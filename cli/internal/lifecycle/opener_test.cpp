/*
 * Exercises the archive's lifecycle lock and the opener built on it, with real files, links and a
 * second process. The lock tests come first: sharing, exclusion, messages, file modes and links.
 * The opener tests then follow a data directory from the typed text through the deletion check and
 * the lock to the database. An attempt at the exclusive lock serves as the probe throughout: it
 * fails while any shared holder remains and succeeds once the last one has let go. Holders are
 * therefore kept in named variables, and where a test releases them matters.
 */
#include "cli/internal/lifecycle/opener.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/base/lock.h"

namespace strovia::lifecycle {
namespace {

using clibase::testing::ScopedCwd;
using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;

const char kOpenerInUse[] = "archive is in use by another Strovia process";

// Follows links and keeps only the permission bits. A failed stat is recorded as a test failure
// and yields 0, since the struct starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// What a deletion does first: the exclusive archive lock.
base::Result<base::FileLock> TakeOpenerExclusive(const std::string& data_dir) {
  return acquireLifecycleFileLock(data_dir, kArchiveLockSuffix, kArchiveLockLabel, true);
}

TEST(LifecycleLockTest, SharedLocksCoexistAndExcludeTheExclusiveOne) {
  TempDir tmp;
  const std::string d = tmp / "data";
  auto first = tryAcquireArchiveLifecycleLock(d);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // flock ties a lock to the opened file, not to the process, so two opens here behave like two
  // processes. This is what lets one process test both sharing and conflict.
  auto second = tryAcquireArchiveLifecycleLock(d);  // a second descriptor, same process
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(first->path(), d + ".lifecycle.lock");
  EXPECT_EQ(ModeOf(d + ".lifecycle.lock"), 0600u);

  auto excl = TakeOpenerExclusive(d);
  ASSERT_FALSE(excl.has_value());
  EXPECT_EQ(excl.error().message(), kOpenerInUse);
  // The busy error is recognised by its payload; it wraps no cause to search.
  EXPECT_TRUE(excl.error().causes().empty());
  ASSERT_NE(base::As<LockBusy>(excl.error()), nullptr);
  EXPECT_EQ(base::As<LockBusy>(excl.error())->label, "archive");

  first->Unlock();
  // An exclusive lock won here by mistake would be a temporary, released at the end of the
  // statement.
  EXPECT_FALSE(TakeOpenerExclusive(d).has_value());  // the second still holds it
  second->Unlock();
  // Kept in a variable so that the exclusive lock is still held while the shared one is tried.
  auto held = TakeOpenerExclusive(d);
  ASSERT_TRUE(held.has_value());
  auto shared = tryAcquireArchiveLifecycleLock(d);
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message(), kOpenerInUse);
}

TEST(LifecycleLockTest, LabelFillsTheMessages) {
  TempDir tmp;
  // "svc" itself need not exist: the lock file lies beside it, and only the parent must be there.
  auto held = acquireLifecycleFileLock(tmp / "svc", ".service-lifecycle.lock", "service", true);
  ASSERT_TRUE(held.has_value());
  auto again = acquireLifecycleFileLock(tmp / "svc", ".service-lifecycle.lock", "service", true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "service is in use by another Strovia process");

  auto blank = acquireLifecycleFileLock("  ", ".lock", "service", false);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "resolve service lock path: path is required");

  // The lock function does not create the parent directory; acquireCLIArchive does that before it
  // calls it. Here the open fails, and only the start of the message is compared because the
  // system's own text follows.
  auto no_parent = acquireLifecycleFileLock(tmp / "missing/svc", ".lock", "service", false);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_TRUE(no_parent.error().message().starts_with("open service lock " + (tmp / "missing/svc") +
                                                      ".lock: "))
      << no_parent.error().message();
}

TEST(LifecycleLockTest, RefusesALinkedParentAndNarrowsTheMode) {
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "real").has_value());
  // The link is the parent of "link/data", the part of the path that is checked. The message must
  // name the link, not the full path.
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  auto linked = tryAcquireArchiveLifecycleLock(tmp / "link/data");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(),
            "validate archive lock parent: data directory path contains "
            "symbolic link " +
                (tmp / "link"));

  ASSERT_TRUE(base::WriteFile(tmp / "data.lifecycle.lock", "", 0644).has_value());
  // The umask can narrow the mode given at creation, so chmod sets 0644 for certain.
  ASSERT_EQ(::chmod((tmp / "data.lifecycle.lock").c_str(), 0644), 0);
  auto lock = tryAcquireArchiveLifecycleLock(tmp / "data");
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(ModeOf(tmp / "data.lifecycle.lock"), 0600u);

  // Narrowed before the lock is tried, so also when the lock is refused.
  ASSERT_EQ(::chmod((tmp / "data.lifecycle.lock").c_str(), 0644), 0);
  // The shared lock taken above is still held, so this exclusive attempt must fail after it has
  // already repaired the mode.
  auto refused = acquireLifecycleFileLock(tmp / "data", ".lifecycle.lock", "archive", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "archive is in use by another Strovia process");
  EXPECT_EQ(ModeOf(tmp / "data.lifecycle.lock"), 0600u);
}

TEST(LifecycleLockTest, NeverFollowsALinkNorChangesAnotherUsersFile) {
  TempDir tmp;
  const std::string victim = tmp / "victim";
  ASSERT_TRUE(base::WriteFile(victim, "keep", 0644).has_value());
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  // The target is a regular file of this user with a wider mode. If the open followed the link,
  // the file would be narrowed to 0600 and locked.
  ASSERT_EQ(::symlink(victim.c_str(), (tmp / "data.lifecycle.lock").c_str()), 0);
  auto linked = tryAcquireArchiveLifecycleLock(tmp / "data");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "open archive lock " + (tmp / "data.lifecycle.lock") +
                                          ": open " + (tmp / "data.lifecycle.lock") +
                                          ": too many levels of symbolic links");
  EXPECT_EQ(ModeOf(victim), 0644u);
  // This would fail if the refused call had left a shared lock on the target.
  EXPECT_TRUE(base::FileLock::TryExclusive(victim).has_value()) << "the link's target was locked";

  if (::geteuid() != 0) return;  // only root can hand a file to another user
  const std::string foreign = tmp / "other.lifecycle.lock";
  ASSERT_TRUE(base::WriteFile(foreign, "", 0644).has_value());
  ASSERT_EQ(::chmod(foreign.c_str(), 0644), 0);
  // The file now belongs to someone other than the effective user, so the mode repair is skipped,
  // yet the lock is still granted.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto lock = tryAcquireArchiveLifecycleLock(tmp / "other");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(ModeOf(foreign), 0644u) << "another user's file keeps its mode";
}

// Another process holding the shared lock keeps an exclusive taker out, at
// once, and lets it in when it ends.
TEST(LifecycleLockTest, AnotherProcessHoldsTheSharedLock) {
  TempDir tmp;
  const std::string d = tmp / "data";
  // The child sends one byte on "ready" once it has tried to open the archive. "release" never
  // carries data: closing its write end is the signal to finish.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must close its own copy of the write end of "release", or its read below would never
  // see the end of the pipe.
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto archive = openCLIStore(d);
    const char ok = archive.has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Blocks with the archive still open. The _exit that follows runs no destructors, so the lock
    // is freed by the system as the process ends, which is the case under test.
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // Waits for the child's report, so the lock attempts below cannot run before the child holds its
  // lock. If the child died early, read would return 0 and fail the check.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  auto excl = TakeOpenerExclusive(d);
  ASSERT_FALSE(excl.has_value());
  EXPECT_EQ(excl.error().message(), kOpenerInUse);
  auto shared = openCLIStore(d);  // shared holders coexist across processes
  EXPECT_TRUE(shared.has_value()) << shared.error().message();
  if (shared) {
    // Closed explicitly because the variable lives on in this scope, where its lock would defeat
    // the last exclusive attempt.
    ASSERT_TRUE(shared->Close().has_value());
  }

  ::close(release[1]);
  int status = 0;
  // Waiting for the child comes first: its lock is certain to be gone only after it has ended.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(TakeOpenerExclusive(d).has_value());
}

TEST(OpenCLIStoreTest, CreatesTheArchiveUnderTheSharedLock) {
  TempDir tmp;
  // Neither directory exists yet. The parent is made before the lock is taken, since the lock file
  // lies in it; the data directory is made later, as the store is opened.
  const std::string d = tmp / "parent/data";
  auto archive = openCLIStore(d);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(archive->dataDir(), d);
  EXPECT_TRUE(*base::Exists(d + "/strovia.db"));
  EXPECT_EQ(ModeOf(tmp / "parent"), 0700u);
  EXPECT_EQ(ModeOf(d), 0700u);
  EXPECT_EQ(ModeOf(d + ".lifecycle.lock"), 0600u);
  EXPECT_TRUE(archive->store().ListSessions().has_value());

  // import and export hold their own lease and then open through the opener.
  auto lease = acquireCLIArchive(d);
  ASSERT_TRUE(lease.has_value());
  // Three shared locks are now held on one file: by the first archive, the lease and this second
  // archive. They are released one by one below, and the exclusive lock must stay out of reach
  // until the last is gone.
  auto second = openCLIStore(d);
  ASSERT_TRUE(second.has_value()) << second.error().message();

  EXPECT_EQ(TakeOpenerExclusive(d).error().message(), kOpenerInUse);
  ASSERT_TRUE(archive->Close().has_value());
  ASSERT_TRUE(archive->Close().has_value());  // a second close does nothing
  ASSERT_TRUE(second->Close().has_value());
  EXPECT_FALSE(TakeOpenerExclusive(d).has_value());  // the lease still holds
  lease->lock.Unlock();
  EXPECT_TRUE(TakeOpenerExclusive(d).has_value());
}

// The text as typed is resolved once; the lock, the database and every
// other file follow the resolved path.
TEST(OpenCLIStoreTest, TypedTextIsResolvedForLockAndDatabaseAlike) {
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "home").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp / "cwd").has_value());
  // HOME and the working directory are siblings, so "~/archive" and "../home/./archive" name the
  // same place.
  ScopedEnv home("HOME", tmp / "home");
  ScopedCwd cwd(tmp / "cwd");
  // The first round creates the archive and the later ones reopen it. Each round's archive is
  // destroyed at the end of the loop body, which releases its lock before the next.
  for (const std::string typed : {" ~/archive ", "~/archive/", "../home/./archive"}) {
    SCOPED_TRACE(typed);
    auto archive = openCLIStore(typed);
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    EXPECT_EQ(archive->dataDir(), tmp / "home/archive");
    EXPECT_TRUE(*base::Exists(tmp / "home/archive/strovia.db"));
    EXPECT_TRUE(*base::Exists(tmp / "home/archive.lifecycle.lock"));
    // The probe uses the resolved path; its refusal shows that the typed form locked that very
    // file.
    EXPECT_EQ(TakeOpenerExclusive(tmp / "home/archive").error().message(), kOpenerInUse);
  }
  // An unexpanded "~" would have become a directory of that name here, with a leading blank if the
  // text was not trimmed either.
  EXPECT_FALSE(*base::Exists(tmp / "cwd/~"));
  EXPECT_FALSE(*base::Exists(tmp / "cwd/ ~"));
}

TEST(OpenCLIStoreTest, DefaultWithoutHomeIsUnderTheWorkingDirectory) {
  TempDir tmp;
  ScopedEnv env("STROVIA_DATA_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedCwd cwd(tmp.path());
  // Without either variable the default is a relative path, so it is resolved against the
  // temporary working directory.
  auto archive = openCLIStore(clibase::defaultDataDir());
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(archive->dataDir(), tmp / ".local/strovia");
  EXPECT_TRUE(*base::Exists(tmp / ".local/strovia.lifecycle.lock"));
  EXPECT_TRUE(*base::Exists(tmp / ".local/strovia/strovia.db"));
}

TEST(OpenCLIStoreTest, RefusalsAndTheirMessages) {
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "real/data").has_value());
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  // A regular file standing where a parent directory is needed makes creating that parent fail.
  ASSERT_TRUE(base::WriteFile(tmp / "file", "").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp / "q").has_value());
  // The refusal repeats the tombstone's text as it stands; the quarantine named there does not
  // exist and is not looked up.
  ASSERT_TRUE(
      base::WriteFile(tmp / "q/pending.deletion-pending", "/q/pending.deleting-1\n").has_value());
  // This one has no tombstone, so the refusal must come from the search for a quarantine.
  ASSERT_TRUE(base::MkdirAll(tmp / "q/quarantined.deleting-77").has_value());
  struct Case {
    std::string dataDir;
    std::string error;  // prefix
  } cases[] = {
      {tmp / "link/data", "data directory path contains symbolic link " + (tmp / "link")},
      {tmp / "link/deeper/data", "data directory path contains symbolic link " + (tmp / "link")},
      {tmp / "q/pending", "archive deletion requires recovery at /q/pending.deleting-1"},
      {tmp / "q/quarantined",
       "archive deletion requires recovery at " + (tmp / "q/quarantined.deleting-77")},
      {tmp / "file/data", "create archive lock parent: "},
      {"", "path is required"},
  };
  // In "link/deeper/data" the link is not the direct parent and "deeper" does not exist, so the
  // check must cover the whole parent path. It also has to come before the parent is created, or
  // "deeper" would be made behind the link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataDir);
    auto archive = openCLIStore(c.dataDir);
    ASSERT_FALSE(archive.has_value());
    EXPECT_TRUE(archive.error().message().starts_with(c.error)) << archive.error().message();
  }
  EXPECT_FALSE(*base::Exists(tmp / "q/pending"));  // nothing was created for a refused archive
}

TEST(OpenCLIStoreTest, DataDirectoryThatIsALinkOpens) {
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "real").has_value());
  // Only the parent path is checked for links, so the data directory may itself be one; the
  // database then lands in the link's target.
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "data").c_str()), 0);
  auto archive = openCLIStore(tmp / "data");
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_TRUE(*base::Exists(tmp / "real/strovia.db"));
}

TEST(OpenCLIStoreTest, StoreFailureReleasesTheLock) {
  TempDir tmp;
  const std::string d = tmp / "data";
  // A directory at the database's name exists and is not a regular file, so both the empty-file
  // refusal and the creation of a new archive are passed over, and opening the store is what
  // fails.
  ASSERT_TRUE(base::MkdirAll(d + "/strovia.db").has_value());  // not a database file
  auto archive = openCLIStore(d);
  ASSERT_FALSE(archive.has_value());
  // The lease was local to the failed call, so its lock must have gone when that call returned.
  EXPECT_TRUE(TakeOpenerExclusive(d).has_value());
}

TEST(OpenCLIStoreTest, ExclusiveHolderRefusesTheOpener) {
  TempDir tmp;
  const std::string d = tmp / "data";
  // Stands in for a running deletion by holding the exclusive lock until the test ends.
  auto deletion = TakeOpenerExclusive(d);
  ASSERT_TRUE(deletion.has_value());
  auto archive = openCLIStore(d);
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().message(), kOpenerInUse);
  // The lock is taken before the archive is looked at, so a refused opener creates no database
  // under a deletion.
  EXPECT_FALSE(*base::Exists(d + "/strovia.db"));
}

}  // namespace
}  // namespace strovia::lifecycle
