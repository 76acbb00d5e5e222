/*
 * Runs the archive-lock command inside the test process and probes the lock from outside by trying
 * to take it exclusively, as a deletion would. The first test drives the form that waits for its
 * input, with a pipe and a second thread; the others cover the refusals, the inherited descriptor
 * that stays locked, and the checks that tie a descriptor to the lock path. Probing within one
 * process works because flock conflicts between separately opened files, whoever opened them.
 */
#include "cli/internal/lifecycle/archive_lock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "tests/support/command.h"
#include "tests/support/wait.h"

namespace strovia::lifecycle {
namespace {

using clibase::testing::TempDir;

const std::string kAcquired = "archive lifecycle lock acquired\n";
const std::string kInUse = "archive is in use by another Strovia process";

using Outcome = testsupport::Captured;

// With no input given, /dev/null stands in: its first read reports the end, so the form that waits
// on input returns instead of blocking the test. Only a descriptor opened here is closed here.
Outcome RunLock(const clibase::Args& args, int input = -1) {
  std::ostringstream out, err;
  int devnull = -1;
  if (input < 0) input = devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int status = runDaemonArchiveLockWith(args, input, out, err);
  if (devnull >= 0) ::close(devnull);
  return {status, out.str(), err.str()};
}

// What a deletion does first: the exclusive archive lock, from another
// descriptor.
bool ExclusiveIsFree(const std::string& data_dir) {
  // The result is a temporary, so a lock won by this probe is gone again when the function returns
  // and does not disturb the next step.
  return acquireLifecycleFileLock(data_dir, kArchiveLockSuffix, kArchiveLockLabel, true)
      .has_value();
}

int OpenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

TEST(DaemonArchiveLockTest, HoldsTheSharedLockUntilItsInputEnds) {
  TempDir tmp;
  const std::string d = tmp / "data";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Outcome got{};
  // Both atomics are read while the holder thread runs. The plain result is read only after join,
  // which orders the accesses.
  std::atomic<pid_t> holder_tid{0};
  std::atomic<bool> returned{false};
  std::thread holder([&] {
    holder_tid = ::gettid();
    got = RunLock({"--data-dir", d}, pipe_fds[0]);
    returned = true;
  });

  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return base::testing::SharedFlockHeld(d + ".lifecycle.lock"); }));
  // What comes on the input changes nothing; only its end does. Checked once
  // the command has read the line and waits for more (or has returned).
  ASSERT_EQ(::write(pipe_fds[1], "ping\n", 5), 5);
  // An empty pipe alone is not enough, since the command could have taken the bytes and be about
  // to return. The thread must also be blocked in read on this very descriptor. A command that has
  // returned ends the wait too, and the next check then fails on the free lock.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    int unread = -1;
    return returned ||
           (::ioctl(pipe_fds[0], FIONREAD, &unread) == 0 && unread == 0 &&
            testsupport::BlockedIn(holder_tid, SYS_read, static_cast<uint64_t>(pipe_fds[0])));
  })) << "the command never read its input";
  EXPECT_FALSE(ExclusiveIsFree(d));

  ::close(pipe_fds[1]);
  // The write end closed above was the only one, so the blocked read returns 0, drain ends and the
  // thread can be joined.
  holder.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kAcquired);
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(ExclusiveIsFree(d));
}

TEST(DaemonArchiveLockTest, RefusalsOfBothForms) {
  TempDir tmp;
  const std::string d = tmp / "data";

  // The stray argument is refused with the usage status before any lock is tried; the lock and
  // deletion refusals below give status 1.
  Outcome extra = RunLock({"--data-dir", d, "now"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "daemon archive-lock failed: unexpected argument \"now\"\n");
  EXPECT_EQ(extra.out, "");

  {
    auto deletion = acquireLifecycleFileLock(d, kArchiveLockSuffix, kArchiveLockLabel, true);
    ASSERT_TRUE(deletion.has_value());
    Outcome own = RunLock({"--data-dir", d});
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(own.err, "daemon archive-lock failed: " + kInUse + "\n");
    // A fresh open makes a separate open file, so its shared request conflicts with the exclusive
    // lock held a few lines up, although both are in the same process.
    const int fd = OpenFile(d + ".lifecycle.lock");
    Outcome inherited = RunLock({"--data-dir", d, "--inherited-fd", std::to_string(fd)});
    ::close(fd);
    EXPECT_EQ(inherited.status, 1);
    EXPECT_EQ(inherited.err, "daemon archive-lock failed: " + kInUse + "\n");
    EXPECT_EQ(inherited.out, "");
  }

  // An interrupted deletion: refused, and the lock taken for the check is
  // given back.
  ASSERT_TRUE(base::WriteFile(d + ".deletion-pending", "/elsewhere\n").has_value());
  // The message names the path stored in the pending file, without its line feed, not the data
  // directory itself.
  Outcome pending = RunLock({"--data-dir", d});
  EXPECT_EQ(pending.status, 1);
  EXPECT_EQ(pending.err,
            "daemon archive-lock failed: archive deletion requires recovery at /elsewhere\n");
  const int fd = OpenFile(d + ".lifecycle.lock");
  Outcome inherited = RunLock({"--data-dir", d, "--inherited-fd", std::to_string(fd)});
  EXPECT_EQ(inherited.status, 1);
  EXPECT_EQ(inherited.out, "");
  ::close(fd);
  ASSERT_TRUE(base::Remove(d + ".deletion-pending").has_value());
  EXPECT_TRUE(ExclusiveIsFree(d));
}

// The caller's descriptor is locked in place and stays locked after the
// command returns, as long as the caller keeps it open.
TEST(DaemonArchiveLockTest, InheritedDescriptorOfTheLockFileIsLockedAndKept) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const int fd = OpenFile(d + ".lifecycle.lock");
  // Set explicitly because the umask may have narrowed the mode at creation. With 0644 certain
  // here, the 0600 found below must come from the command.
  ASSERT_EQ(::fchmod(fd, 0644), 0);

  Outcome got = RunLock({"--data-dir", d, "--inherited-fd", std::to_string(fd)});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kAcquired);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The command has returned and the lock is still there, because it sits on the open file behind
  // this descriptor.
  EXPECT_FALSE(ExclusiveIsFree(d));
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
  ::close(fd);
  EXPECT_TRUE(ExclusiveIsFree(d));

  // The release function unlocks and leaves the descriptor open.
  const int again = OpenFile(d + ".lifecycle.lock");
  // Called directly because the command drops the release function when it succeeds, so its effect
  // could not be seen through RunLock.
  auto release = acquireInheritedArchiveLifecycleLock(d, again);
  ASSERT_TRUE(release.has_value()) << release.error().message();
  EXPECT_FALSE(ExclusiveIsFree(d));
  (*release)();
  EXPECT_TRUE(ExclusiveIsFree(d));
  EXPECT_NE(::fcntl(again, F_GETFD), -1);
  ::close(again);
}

TEST(DaemonArchiveLockTest, InheritedDescriptorMustBeTheDataDirectorysLockFile) {
  TempDir tmp;
  ASSERT_TRUE(base::WriteFile(tmp / "other", "").has_value());
  ASSERT_TRUE(base::WriteFile(tmp / "target", "").has_value());
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "linked.lifecycle.lock").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(tmp / "plain.lifecycle.lock", "").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp / "dir.lifecycle.lock").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp / "real").has_value());
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "via").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(tmp / "real/data.lifecycle.lock", "").has_value());

  struct Case {
    const char* name;
    std::string data_dir;
    std::string open;  // the file the descriptor is opened on; empty: a closed number
    std::string error;
  };
  // The cases stop at different checks, in the order parent path, lock path, descriptor, identity.
  // For the linked parent the descriptor is open on the right file, yet the path is refused first.
  // For another file both sides are regular files, and only the device and inode comparison tells
  // them apart.
  const std::vector<Case> cases = {
      {"another file", tmp / "plain", tmp / "other",
       "inherited archive lock descriptor path binding changed"},
      {"lock path is a link", tmp / "linked", tmp / "target",
       "inherited archive lock path is not a regular no-follow file"},
      {"lock path is a directory", tmp / "dir", tmp / "other",
       "inherited archive lock path is not a regular no-follow file"},
      {"no lock file", tmp / "missing", tmp / "other",
       "inspect inherited archive lock path: lstat " + (tmp / "missing.lifecycle.lock") +
           ": no such file or directory"},
      {"linked parent", tmp / "via/data", tmp / "real/data.lifecycle.lock",
       "validate archive lock parent: data directory path contains symbolic link " + (tmp / "via")},
      {"closed descriptor", tmp / "plain", "",
       "inspect inherited archive lock descriptor: fstat: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A number expected not to be open in the test process, so that fstat fails with a bad
    // descriptor.
    int fd = 999;
    if (!c.open.empty()) fd = ::open(c.open.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Outcome got = RunLock({"--data-dir", c.data_dir, "--inherited-fd", std::to_string(fd)});
    if (!c.open.empty()) ::close(fd);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "daemon archive-lock failed: " + c.error + "\n");
  }
}

}  // namespace
}  // namespace strovia::lifecycle
