/*
 * Exercises the two daemon service commands that deal with the log files: the run command, which
 * checks its bounds, refuses an archive that is busy or awaits deletion, opens the logs and starts
 * the daemon, and the logs command, which reports where they are and can open their directory. The
 * fixture tests call the commands in this process through testing::RunCommand against a fake host,
 * then compare exit status, output and files. The last test calls the log layout function
 * directly, with values too extreme for a real setup.
 */
#include "cli/internal/service/service_run.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/service/service_logs.h"
#include "cli/internal/service/service_testing.h"

namespace strovia::service {
namespace {

using ::testing::ElementsAre;
using testing::FakeServiceHost;
using ::testing::HasSubstr;

// The fixture names the data directory but does not create it, which lets a test check that a
// command left nothing behind. A test that needs the directory makes it first.
class ServiceRunTest : public ::testing::Test {
 protected:
  std::string dataDir() const { return host_.path("data"); }
  // The call returns only when the command ends, so each use sets up something that makes the
  // start fail: a pending deletion, unreadable sources, a held lock or a linked log directory.
  testing::Outcome run(std::vector<std::string> extra) {
    clibase::Args args = {"--data-dir", dataDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunCommand(runDaemonServiceRun, args);
  }
  FakeServiceHost host_;
};

TEST_F(ServiceRunTest, LogBoundsAreCheckedBeforeAnythingIsTouched) {
  // A pending deletion stops every accepted run right after the bounds.
  ASSERT_TRUE(base::WriteFile(dataDir() + ".deletion-pending", "/elsewhere\n").has_value());
  // Status 2 is a refused bound; status 1 with the recovery text shows that the bound was accepted
  // and the run went on to the pending deletion. The values sit on both sides of each limit: 1023
  // fails and 1024 passes, 0 and 21 fail, 1 and 20 pass.
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string err;
  } cases[] = {
      {{"--max-log-bytes", "1023"},
       2,
       "daemon service failed: --max-log-bytes must be at least 1024\n"},
      {{"--max-log-bytes", "1024"},
       1,
       "daemon service failed: archive deletion requires recovery at /elsewhere\n"},
      {{"--log-generations", "0"},
       2,
       "daemon service failed: --log-generations must be between 1 and 20\n"},
      {{"--log-generations", "21"},
       2,
       "daemon service failed: --log-generations must be between 1 and 20\n"},
      {{"--log-generations", "1"},
       1,
       "daemon service failed: archive deletion requires recovery at /elsewhere\n"},
      {{"--log-generations", "20"},
       1,
       "daemon service failed: archive deletion requires recovery at /elsewhere\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    testing::Outcome r = run(c.flags);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(*base::Exists(dataDir() + "/log"));
}

TEST_F(ServiceRunTest, TheDaemonWritesIntoTheLogsAfterTheStartingLine) {
  ASSERT_TRUE(base::MkdirAll(dataDir()).has_value());
  // Unreadable sources make the daemon fail right after start-up.
  ASSERT_TRUE(base::WriteFile(dataDir() + "/sources.json", "{").has_value());
  testing::Outcome r =
      run({"--max-log-bytes", "2048", "--log-generations", "2", "--service-version", "9.9 beta"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The run failed, yet both streams are empty: by then the daemon's output goes to the log files,
  // so the reason is looked for in daemon.err.log below.
  EXPECT_EQ(r.err, "");
  const std::string out = base::ReadFile(dataDir() + "/log/daemon.out.log").value_or("");
  // The daemon runs inside the test process, which is why getpid() gives the expected pid. The
  // version keeps its blank and is not quoted.
  EXPECT_EQ(out, "service starting version=9.9 beta pid=" + std::to_string(::getpid()) +
                     " log_bound=2048 generations=2\n");
  EXPECT_THAT(base::ReadFile(dataDir() + "/log/daemon.err.log").value_or(""),
              ::testing::StartsWith("daemon failed: "));

  // Each start adds its own first line.
  r = run({"--max-log-bytes", "2048", "--log-generations", "2"});
  // Finding the end of the first start's line directly before the second start's line shows that
  // the log was appended to, not truncated.
  EXPECT_THAT(base::ReadFile(dataDir() + "/log/daemon.out.log").value_or(""),
              HasSubstr("generations=2\nservice starting version="));
}

TEST_F(ServiceRunTest, RefusalsBeforeTheDaemonStarts) {
  auto deletion = lifecycle::acquireLifecycleFileLock(dataDir(), lifecycle::kArchiveLockSuffix,
                                                      lifecycle::kArchiveLockLabel, true);
  ASSERT_TRUE(deletion.has_value());
  testing::Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "daemon service failed: archive is in use by another Strovia process\n");
  // Without this release the next run would stop at the same refusal and never reach the log
  // directory.
  deletion->Unlock();

  ASSERT_TRUE(base::MkdirAll(dataDir()).has_value());
  ASSERT_TRUE(base::MkdirAll(host_.path("elsewhere")).has_value());
  // The link leads to an existing directory, so a plain open through it would work; the refusal
  // must come from log itself being a link.
  ASSERT_EQ(::symlink(host_.path("elsewhere").c_str(), (dataDir() + "/log").c_str()), 0);
  r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "daemon service failed: open stdout log: " + dataDir() +
                       "/log must be a real directory\n");
  EXPECT_FALSE(*base::Exists(host_.path("elsewhere/daemon.out.log")));
}

TEST_F(ServiceRunTest, LogsShowsWhereTheLogsAreAndOpensTheirDirectory) {
  testing::Outcome r = testing::RunCommand(runDaemonServiceLogs, {"--data-dir", dataDir()});
  EXPECT_EQ(r.status, 0);
  // The total counts the active file plus 3 generations for two streams: 5242880 * (3 + 1) * 2 =
  // 41943040.
  EXPECT_EQ(r.out,
            "daemon logs: " + dataDir() + "/log\n- stdout: " + dataDir() +
                "/log/daemon.out.log\n- stderr: " + dataDir() +
                "/log/daemon.err.log\nretention: active plus 3 generations, 5242880 bytes each "
                "(41943040 bytes total bound across stdout/stderr)\n");
  r = testing::RunCommand(runDaemonServiceLogs, {"--data-dir", dataDir(), "--json"});
  EXPECT_EQ(
      r.out,
      "{\n  \"directory\": \"" + dataDir() + "/log\",\n  \"stdout\": \"" + dataDir() +
          "/log/daemon.out.log\",\n  \"stderr\": \"" + dataDir() +
          "/log/daemon.err.log\",\n  \"maxBytesPerFile\": 5242880,\n  \"retainedGenerations\": 3,\n"
          "  \"totalBoundBytes\": 41943040\n}\n");
  EXPECT_FALSE(*base::Exists(dataDir())) << "logs creates nothing";

  r = testing::RunCommand(runDaemonServiceLogs, {"--data-dir", dataDir(), "--open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "daemon service failed: log directory is unavailable: lstat " + dataDir() +
                       "/log: no such file or directory\n");

  ASSERT_TRUE(base::MkdirAll(dataDir() + "/log").has_value());
  r = testing::RunCommand(runDaemonServiceLogs, {"--data-dir", dataDir(), "--open", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"totalBoundBytes\": 41943040"));
  // One opener call with one argument: the earlier --open on the missing directory never reached
  // the opener.
  EXPECT_THAT(host_.state().Opened, ElementsAre(ElementsAre(dataDir() + "/log")));

  ASSERT_TRUE(base::RemoveAll(dataDir() + "/log").has_value());
  ASSERT_EQ(::symlink(host_.path("").c_str(), (dataDir() + "/log").c_str()), 0);
  r = testing::RunCommand(runDaemonServiceLogs, {"--data-dir", dataDir(), "--open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "daemon service failed: log directory is not a real directory\n");
  // Still the single call from before, so the linked directory was refused before the opener ran.
  EXPECT_EQ(host_.state().Opened.size(), 1u);
}

TEST(ServiceLogLayoutTest, TotalBoundSaturates) {
  // The full product would be INT64_MAX / 2 * (20 + 1) * 2, far beyond int64_t, so the total has
  // to stop at INT64_MAX instead of wrapping to a wrong or negative bound.
  auto logs = daemonServiceLogPathsWithBounds("/d", INT64_MAX / 2, 20);
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(logs->TotalBoundBytes, INT64_MAX);
  EXPECT_EQ(daemonServiceLogPathsWithBounds("  ", 1, 1).error().message(), "path is required");
}

}  // namespace
}  // namespace strovia::service
