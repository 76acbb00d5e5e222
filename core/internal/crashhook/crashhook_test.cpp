#include "core/internal/crashhook/crashhook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace strovia::crashhook {
namespace {

constexpr char kPoint[] = "sqlite.import_session.after_session_row";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CrashhookTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  void TearDown() override {
    unsetenv(kPointVar);
    unsetenv(kDirVar);
  }
  // Runs Maybe(point) in a child; returns its pid (the child exits 0 when
  // Maybe returns).
  pid_t Spawn(const char* point) {
    pid_t pid = fork();
    if (pid == 0) {
      Maybe(point);
      _exit(0);
    }
    return pid;
  }
  // Waits until the child has come to rest at the point (asleep there) or has
  // exited; true for the former. The child is not reaped.
  static bool StopsThere(pid_t pid) {
    testsupport::WaitUntil(
        [&] { return testsupport::ChildExited(pid) || testsupport::Sleeping(pid); });
    return !testsupport::ChildExited(pid) && testsupport::Sleeping(pid);
  }
  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(CrashhookTest, UnarmedOrOtherPointsReturn) {
  Maybe(kPoint);  // nothing armed
  setenv(kPointVar, "importer.after_session_import", 1);
  setenv(kDirVar, dir_.c_str(), 1);
  Maybe(kPoint);
  Maybe("");
  setenv(kPointVar, "", 1);
  Maybe("");
  struct stat st;
  EXPECT_NE(stat((dir_ + "/ready").c_str(), &st), 0);
}

TEST_F(CrashhookTest, ArmedPointStopsAndWritesReadyFile) {
  std::string crash_dir = dir_ + "/a/b";
  setenv(kPointVar, kPoint, 1);
  setenv(kDirVar, crash_dir.c_str(), 1);
  // An existing ready file is overwritten, not appended to.
  mkdir((dir_ + "/a").c_str(), 0700);
  mkdir(crash_dir.c_str(), 0700);
  std::ofstream(crash_dir + "/ready") << std::string(200, 'z');

  pid_t pid = Spawn(kPoint);
  ASSERT_GT(pid, 0);
  std::string want = ReadyText(kPoint, pid);
  EXPECT_EQ(want, std::string(kPoint) + "\npid=" + std::to_string(pid) + "\n");
  EXPECT_TRUE(StopsThere(pid)) << "the child must still be stopped";
  // The file is written before the child comes to rest.
  EXPECT_EQ(ReadFile(crash_dir + "/ready"), want);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the child must still be stopped";
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(CrashhookTest, ArmedPointWithoutDirStopsSilently) {
  setenv(kPointVar, kPoint, 1);
  unsetenv(kDirVar);
  pid_t pid = Spawn(kPoint);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(StopsThere(pid)) << "the child must stop at the point";
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace strovia::crashhook
