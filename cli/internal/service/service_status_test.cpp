/*
 * Checks the status command against a fake host whose systemctl answers, unit file and clock the
 * tests control. Each test arranges a unit file, a manager state or a daemon-health row, runs the
 * command through the fixture's status helper and compares the text or JSON form. Lifecycle and
 * capture health come from separate sources, so the tests vary one while the other stays at its
 * default. Within a test the host is shared by successive runs, which is why the loops reset or
 * overwrite what the previous case left.
 */
#include "cli/internal/service/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/lifecycle/opener.h"
#include "cli/internal/service/service_testing.h"
#include "core/store/tables/daemon_health.h"

namespace strovia::service {
namespace {

using testing::FakeServiceHost;
using ::testing::HasSubstr;

class StatusTest : public ::testing::Test {
 protected:
  std::string dataDir() const { return host_.home() + "/.strovia"; }
  // Writes the smallest unit the tests need. The version in the status comes from the
  // STROVIA_SERVICE_VERSION entry of this file, so a case without the file shows "-". A failed
  // ASSERT here leaves only this helper, not the calling test.
  void installUnit(const std::string& version = "1.2.3") {
    ASSERT_TRUE(base::MkdirAll(host_.unitDir()).has_value());
    ASSERT_TRUE(
        base::WriteFile(host_.unitPath(),
                        "[Service]\nExecStart=/bin/true\nEnvironment=\"STROVIA_SERVICE_VERSION=" +
                            version + "\"\n")
            .has_value());
  }
  // Opening the store creates the archive when it is missing, so no test has to prepare the data
  // directory. The fixed ID makes each call replace the row of the previous one.
  void writeHealth(const std::string& status, base::Time heartbeat,
                   const std::string& last_error = "") {
    auto archive = lifecycle::openCLIStore(dataDir());
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    sqlite::DaemonHealth h;
    h.ID = "local";
    h.Status = status;
    h.HeartbeatAt = heartbeat;
    h.LastError = last_error;
    ASSERT_TRUE(sqlite::UpsertDaemonHealth(archive->store(), h).has_value());
  }
  testing::Outcome status(bool json = false) {
    clibase::Args args = {"--data-dir", dataDir()};
    if (json) args.push_back("--json");
    return testing::RunCommand(runDaemonServiceStatus, args);
  }

  FakeServiceHost host_;
};

TEST_F(StatusTest, MachineWithoutTheService) {
  testing::Outcome r = status();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "daemon service: uninstalled installed=false loaded=false recoverable=false "
            "launch_at_login=false "
            "version=-\n"
            "capture health: never_run\n");
  EXPECT_FALSE(*base::Exists(dataDir())) << "status creates nothing";

  r = status(true);
  EXPECT_EQ(r.status, 0) << r.err;
  // The fields marked kOmitEmpty, such as pid, version and lastHeartbeat, are absent here because
  // nothing has set them. Logs is a sorted map, which puts stderr ahead of stdout.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"label\": \"strovia-daemon.service\",\n"
            "  \"installed\": false,\n"
            "  \"loaded\": false,\n"
            "  \"state\": \"uninstalled\",\n"
            "  \"recoverable\": false,\n"
            "  \"launchAtLogin\": false,\n"
            "  \"plistPath\": \"" +
                host_.unitPath() +
                "\",\n"
                "  \"dataDir\": \"" +
                dataDir() +
                "\",\n"
                "  \"logs\": {\n"
                "    \"stderr\": \"" +
                dataDir() +
                "/log/daemon.err.log\",\n"
                "    \"stdout\": \"" +
                dataDir() +
                "/log/daemon.out.log\"\n"
                "  },\n"
                "  \"logMaxBytes\": 5242880,\n"
                "  \"logGenerations\": 3,\n"
                "  \"captureState\": \"never_run\"\n"
                "}\n");
}

TEST_F(StatusTest, LifecycleStatesFromTheUserManager) {
  // One manager answer and the lines it must produce. Recoverable is expected only for a loaded
  // unit that is stopped or crashed; a unit that is running, in transition, unreachable or unknown
  // to the manager gets no restart advice.
  struct Case {
    std::string name;
    bool unit_file;
    std::string active, sub;
    int64_t pid, exit_status;
    std::string failure;  // output of a failing show
    std::string line;     // the first line of the text form
    std::string more;     // a line that must follow, if any
  } cases[] = {
      {"installed, never started", true, "inactive", "dead", 0, 0, "",
       "daemon service: stopped installed=true loaded=true recoverable=true launch_at_login=false "
       "version=1.2.3",
       "recovery: strovia daemon service restart"},
      {"running", true, "active", "running", 77, 0, "",
       "daemon service: running installed=true loaded=true recoverable=false launch_at_login=false "
       "version=1.2.3",
       ""},
      {"crashed", true, "failed", "failed", 0, 3, "",
       "daemon service: crashed installed=true loaded=true recoverable=true launch_at_login=false "
       "version=1.2.3",
       "recovery: strovia daemon service restart"},
      {"stopping", true, "deactivating", "stop-sigterm", 77, 0, "",
       "daemon service: unknown installed=true loaded=true recoverable=false launch_at_login=false "
       "version=1.2.3",
       "lifecycle error: systemd user unit is transitioning: stop-sigterm"},
      {"manager unreachable", true, "", "", 0, 0, fakes::kBusFailure,
       "daemon service: error installed=true loaded=false recoverable=false launch_at_login=false "
       "version=1.2.3",
       "lifecycle error: inspect systemd user unit: Failed to connect to bus: No medium found"},
      {"unit unknown to the manager", true, "", "", 0, 0, fakes::kUnitNotFound,
       "daemon service: stopped installed=true loaded=false recoverable=false "
       "launch_at_login=false version=1.2.3",
       ""},
      {"running without a unit file", false, "active", "running", 9, 0, "",
       "daemon service: running installed=false loaded=false recoverable=false "
       "launch_at_login=false version=-",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::Remove(host_.unitPath());
    // The removal above undoes the previous case, so only the cases that ask for a unit file have
    // one.
    if (c.unit_file) installUnit();
    // Every field a case can influence is set again, including the failure map, because one
    // leftover "show" failure would decide all the cases after it.
    host_.change([&](fakes::FakeSystemctlState& s) {
      s.ActiveState = c.active;
      s.SubState = c.sub;
      s.MainPID = c.pid;
      s.ExecMainStatus = c.exit_status;
      s.Loaded = false;
      s.Failures.clear();
      if (!c.failure.empty()) s.Failures["show"] = c.failure;
    });
    testing::Outcome r = status();
    // Even the unreachable manager gives status 0: the error is part of the report, not a failure
    // of the command.
    EXPECT_EQ(r.status, 0) << r.err;
    // No test case writes an archive, so the second line is the same throughout. An empty more
    // means that nothing further is checked, not that nothing further is printed.
    EXPECT_TRUE(r.out.starts_with(c.line + "\ncapture health: never_run\n")) << r.out;
    if (!c.more.empty()) {
      EXPECT_THAT(r.out, HasSubstr("\n" + c.more + "\n"));
    }
  }
}

TEST_F(StatusTest, JsonCarriesProcessAndExitCodeOnlyWhenReported) {
  installUnit();
  host_.change([](fakes::FakeSystemctlState& s) {
    s.Enabled = true;
    s.ActiveState = "active";
    s.SubState = "running";
    s.MainPID = 77;
    s.ExecMainStatus = 1;
  });
  testing::Outcome r = status(true);
  // The expected text spans neighbouring lines, so it checks the key order along with the values.
  // It also shows that a running process and a non-zero exit code can be reported together.
  EXPECT_THAT(r.out, HasSubstr("  \"recoverable\": false,\n  \"pid\": 77,\n  \"lastExitCode\": 1,\n"
                               "  \"launchAtLogin\": true,\n  \"version\": \"1.2.3\",\n"));
  host_.change([](fakes::FakeSystemctlState& s) {
    s.ActiveState = "inactive";
    s.MainPID = 0;
    s.ExecMainStatus = 0;
  });
  r = status(true);
  // A pid of 0 and an exit status of 0 both count as not reported, so the keys vanish instead of
  // showing 0.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"pid\"")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"lastExitCode\"")));
}

TEST_F(StatusTest, CaptureHealthFromTheArchive) {
  const base::Time now = host_.now();
  // The fake clock stands at 2026-01-01T00:00:00Z, so 10 seconds back is 23:59:50 on 31 December
  // and 25 hours back is 23:00:00 on 30 December. The last case shows that age outweighs a stored
  // "ok".
  struct Case {
    std::string name;
    std::string status;
    base::Time heartbeat;
    std::string error;
    std::string lines;
  } cases[] = {
      {"fresh", "ok", now.Add(-10 * base::kSecond), "",
       "capture health: healthy heartbeat=2025-12-31T23:59:50Z\n"},
      {"failing files", "error", now.Add(-10 * base::kSecond), "codex: capture_failed",
       "capture health: error heartbeat=2025-12-31T23:59:50Z\ncapture error: codex: "
       "capture_failed\n"},
      {"old", "ok", now.Add(-25 * base::kHour), "",
       "capture health: stale heartbeat=2025-12-30T23:00:00Z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeHealth(c.status, c.heartbeat, c.error);
    testing::Outcome r = status();
    EXPECT_THAT(r.out, HasSubstr("\n" + c.lines)) << r.out;
  }

  // While archive deletion holds the archive, capture health cannot be read.
  auto exclusive = lifecycle::acquireLifecycleFileLock(dataDir(), lifecycle::kArchiveLockSuffix,
                                                       lifecycle::kArchiveLockLabel, true);
  ASSERT_TRUE(exclusive.has_value());
  // This relies on the archive written by the loop above: without the file, readCaptureHealth
  // would return before trying the lock and the state would be "never_run".
  testing::Outcome r = status();
  EXPECT_THAT(r.out, HasSubstr("\ncapture health: unknown\n"
                               "capture error: archive is in use by another Strovia process\n"));
}

}  // namespace
}  // namespace strovia::service
