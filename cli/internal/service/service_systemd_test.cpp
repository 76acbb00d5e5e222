/*
 * Checks the systemd code from its text helpers up to the whole install, start and restart
 * commands, with scripted commands and a simulated clock in place of a real manager. The wait
 * tests feed fixed `systemctl show` texts through ScriptedShow. The command tests set up a
 * FakeServiceHost, run the command and compare exit status, printed text, unit file and manager
 * state. The list from changes() matters most there: it holds the state-changing verbs in order,
 * without the `show` queries, and so pins the sequence of an update and of its rollback.
 */
#include "cli/internal/service/service_systemd.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/service/service_install.h"
#include "cli/internal/service/service_support.h"
#include "cli/internal/service/service_testing.h"

namespace strovia::service {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeServiceHost;
using ::testing::HasSubstr;

// The input covers each parsing rule: outer blanks go, "noise" has no "=" and is skipped, the
// second MainPID replaces the first, and "X=a=b" is cut at its first "=".
TEST(SystemdTextTest, PropertiesAndEnvironmentValues) {
  auto props =
      parseSystemdProperties("  LoadState=loaded \nnoise\nMainPID=12\nX=a=b\nMainPID=13\n");
  EXPECT_EQ(props, (std::map<std::string, std::string>{
                       {"LoadState", "loaded"}, {"MainPID", "13"}, {"X", "a=b"}}));

  // The first line has "_OLD" where the key should be followed by "=", so it is passed over. The
  // second matches despite its indentation, and the third is not reached.
  const std::string unit =
      "[Service]\n"
      "Environment=\"STROVIA_SERVICE_VERSION_OLD=9\"\n"
      "   Environment=\"STROVIA_SERVICE_VERSION=1.0.0 \\\"x\\\"\"  \n"
      "Environment=\"STROVIA_SERVICE_VERSION=2.0.0\"\n";
  // The value is taken as written, with no unescaping. Both closing quotes are stripped from the
  // end of the line, which leaves the backslash that stood before the first of them.
  EXPECT_EQ(extractSystemdEnvironment(unit, "STROVIA_SERVICE_VERSION"), "1.0.0 \\\"x\\");
  // A key that is only the beginning of a variable's name must not match.
  EXPECT_EQ(extractSystemdEnvironment(unit, "STROVIA_SERVICE"), "");
  EXPECT_EQ(extractSystemdEnvironment("Environment=", "A"), "");
}

TEST(SystemdTextTest, MissingUnitFailures) {
  // This error text contains none of the searched phrases, so in the table the verdict comes from
  // the output alone.
  const base::Status failed = base::Fail(base::NewError("exit status 1"));
  // The last row guards the other direction: if an unreachable bus counted as a missing unit,
  // stopping would report success without having asked the manager.
  struct Case {
    std::string output;
    bool missing;
  } cases[] = {
      {"Unit strovia-daemon.service could not be found.", true},
      {"LoadState=not-found", true},
      {"Failed to stop strovia-daemon.service: Unit strovia-daemon.service not loaded.", true},
      {"Failed to disable unit: No such file or directory", true},
      {"Failed to disable unit: Unit file strovia-daemon.service does not exist.", true},
      {"Failed to connect to bus: No medium found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(linuxSystemdServiceMissing(c.output, failed), c.missing);
  }
  // Here the phrase stands only in the error and in capitals, which covers both the empty output
  // that callers pass and the lowering.
  EXPECT_TRUE(
      linuxSystemdServiceMissing("", base::Fail(base::NewError("x: UNIT COULD NOT BE FOUND"))));
  // Without an error the output is not considered, whatever it says.
  EXPECT_FALSE(linuxSystemdServiceMissing("could not be found", base::Ok()));
}

// Readings of `systemctl show`, one per call, the last one repeated.
class ScriptedShow {
 public:
  explicit ScriptedShow(std::vector<std::string> readings) : readings_(std::move(readings)) {}
  // The callbacks capture `this`, so the object has to outlive the operations built from it. The
  // command and its arguments are ignored; each call simply takes the next reading.
  lifecycle::ServiceOps ops() {
    lifecycle::ServiceOps o;
    o.RunCommand = [this](std::string_view, const std::vector<std::string>&) {
      base::CombinedOutput r;
      // With four readings, calls 0 to 3 take one each and later calls stay at index 3. At least
      // one reading is required, since size() - 1 would wrap around on an empty list.
      r.output = readings_[std::min(calls_, readings_.size() - 1)];
      ++calls_;
      return r;
    };
    o.Now = [this] { return now_; };
    // Pausing only moves the clock forward, so waits of several seconds finish at once and their
    // length can be checked exactly.
    o.Pause = [this](base::Duration d) { now_ = now_.Add(d); };
    return o;
  }
  size_t calls() const { return calls_; }
  base::Duration elapsed() const { return now_.Sub(start_); }

 private:
  std::vector<std::string> readings_;
  size_t calls_ = 0;
  base::Time start_ = base::Time::Unix(1000);
  // Initialised from start_, which therefore has to be declared before it.
  base::Time now_ = start_;
};

// Leaves out LoadState and UnitFileState, which then parse as empty; the wait does not look at
// either.
std::string reading(std::string active, int pid, std::string sub = "running", int status = 0) {
  return "ActiveState=" + active + "\nSubState=" + sub + "\nMainPID=" + std::to_string(pid) +
         "\nExecMainStatus=" + std::to_string(status) + "\n";
}

TEST(WaitForSystemdUnitTest, ConfirmsOnlyThreeRunningReadingsSpanningTwoSeconds) {
  // The counts fit a pause of 100 ms between readings. A span of 2 s takes 20 pauses, hence 21
  // readings. Two readings without a process push the first confirming one to the third call,
  // giving 23, and a stopped third reading gives 24. The 5 s deadline takes 50 pauses, hence 51.
  struct Case {
    std::string name;
    std::vector<std::string> readings;
    std::string error;  // empty: the wait succeeds
    size_t calls;
  } cases[] = {
      {"running from the first reading", {reading("active", 7)}, "", 21},
      {"a process id of 0 does not count",
       {reading("active", 0), reading("active", 0), reading("active", 9)},
       "",
       23},
      {"a stopped reading starts the count again",
       {reading("active", 7), reading("active", 7), reading("inactive", 0, "dead"),
        reading("active", 7)},
       "",
       24},
      {"failed ends the wait at once",
       {reading("activating", 0, "start"), reading("failed", 0, "failed", 3)},
       "systemd user unit failed with status 3",
       2},
      {"activating forever",
       {reading("activating", 0, "start")},
       "systemd user unit did not reach running state: active=activating sub=start pid=0",
       51},
      {"never active",
       {reading("inactive", 0, "dead")},
       "systemd user unit did not reach running state: active=inactive sub=dead pid=0",
       51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the scoped operations, so it is still alive when they are taken out again at
    // the end of each round.
    ScriptedShow show(c.readings);
    lifecycle::ScopedServiceOps ops(show.ops());
    base::Status st = waitForLinuxDaemonServiceRunning();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st.has_value()) << st.error().message();
      EXPECT_GE(show.elapsed(), 2 * base::kSecond);
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which a successful status
      // does not have.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(show.calls(), c.calls);
  }
}

// ---- install ----

class InstallTest : public ::testing::Test {
 protected:
  // Runs the complete install command, not just installLinuxDaemonService, so errors arrive with
  // the "daemon service failed: " prefix and an exit status. Extra flags go after the fixed ones.
  testing::Outcome install(std::vector<std::string> extra = {}) {
    clibase::Args args = {"--platform",   "linux",      "--binary",
                          host_.binary(), "--data-dir", dataDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunCommand(runDaemonServiceInstall, args);
  }
  std::string dataDir() const { return host_.home() + "/.strovia"; }
  // A missing unit file reads as empty, so a comparison fails plainly instead of aborting the
  // test.
  std::string unitText() const { return base::ReadFile(host_.unitPath()).value_or(""); }
  // Must describe the same configuration as install() passes, since tests compare the two texts
  // byte for byte; the fields left alone have to equal the command's defaults. Passing "1.0.0"
  // yields an older unit that differs only in its version.
  std::string renderedUnit(std::string version = std::string(clibase::kVersion)) {
    daemonServiceConfig cfg;
    cfg.Platform = "linux";
    cfg.Binary = host_.binary();
    cfg.DataDir = dataDir();
    cfg.LaunchAtLogin = true;
    cfg.Version = std::move(version);
    return renderSystemdUserUnit(cfg);
  }
  // The failure stays set for later commands on the same host; `output` is the text the failing
  // verb prints.
  void failOn(const std::string& verb, const std::string& output) {
    host_.change([&](fakes::FakeSystemctlState& s) { s.Failures[verb] = output; });
  }
  void startBehaviour(const std::string& b) {
    host_.change([&](fakes::FakeSystemctlState& s) { s.StartBehaviour = b; });
  }

  // The fixture is built anew for each test, so unit files, recorded calls and failures do not
  // carry over.
  FakeServiceHost host_;
};

TEST_F(InstallTest, FirstInstallWritesReloadsEnablesStartsAndWaits) {
  testing::Outcome r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service installed: " + host_.unitPath() +
                       " version=" + std::string(clibase::kVersion) +
                       " previous_version=- launch_at_login=true\n");
  EXPECT_EQ(unitText(), renderedUnit());
  // The reload comes first so that enable and start act on the file just written. There is no
  // stop, as nothing was running.
  EXPECT_THAT(host_.changes(), ElementsAre("daemon-reload", "enable", "start"));
  fakes::FakeSystemctlState s = host_.state();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.ActiveState, "active");
  // Compares the whole command line the fake manager started, so a lost or reordered argument
  // shows up. 5242880 is 5 * 1024 * 1024 bytes.
  EXPECT_THAT(s.LastExecStart,
              ElementsAre(host_.binary(), "daemon", "service", "run", "--data-dir", dataDir(),
                          "--max-log-bytes", "5242880", "--log-generations", "3",
                          "--service-version", std::string(clibase::kVersion)));
  // Confirming needs readings that span 2 s; a smaller total would mean that install returned
  // before the daemon was confirmed.
  EXPECT_GE(host_.slept(), 2 * base::kSecond);

  // The data directory became an owned, private archive root with a log directory.
  struct stat st {};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  // The mask drops the file type bits and keeps only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(base::ReadFile(dataDir() + "/.strovia-archive-root").value_or(""),
            "strovia-local-archive-v1\n");
  EXPECT_TRUE(base::Stat(dataDir() + "/log").value().IsDir());
  // The unit is private, and no temporary file stays beside it.
  ASSERT_EQ(::stat(host_.unitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(host_.unitDir())) {
    beside.push_back(e.path().filename());
  }
  EXPECT_THAT(beside, ElementsAre("strovia-daemon.service"));
}

// Covers three runs with an unchanged unit: the daemon active, stopped, and unable to come up
// again.
TEST_F(InstallTest, SameUnitIsKeptAndOnlyRecovered) {
  ASSERT_EQ(install().status, 0);
  // Forgets the first install's calls, so the next list shows only what the second one did.
  host_.clearCalls();
  testing::Outcome r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service already installed: " + host_.unitPath() +
                       " version=" + std::string(clibase::kVersion) + " state_preserved=true\n");
  // Enablement is applied again, but an active daemon is neither started nor stopped.
  EXPECT_THAT(host_.changes(), ElementsAre("enable"));

  // Stopped meanwhile: started again, still without a reload or a rewrite;
  // launch at login is enablement only, not part of the unit.
  auto stopped = [](fakes::FakeSystemctlState& s) {
    s.ActiveState = "inactive";
    s.MainPID = 0;
  };
  host_.change(stopped);
  host_.clearCalls();
  r = install({"--launch-at-login=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("state_preserved=true"));
  EXPECT_THAT(host_.changes(), ElementsAre("disable", "start"));
  EXPECT_FALSE(host_.state().Enabled);
  EXPECT_EQ(host_.state().ActiveState, "active");

  host_.change(stopped);
  // The start command itself succeeds here but the unit stays inactive, so the failure comes from
  // the wait.
  startBehaviour(fakes::kNeverActive);
  r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: recover installed daemon: systemd user unit did not reach "
            "running state: "
            "active=inactive sub=dead pid=0\n");
  // No rollback belongs to this path: the file was not replaced, so it has to remain after the
  // failure.
  EXPECT_EQ(unitText(), renderedUnit());
}

TEST_F(InstallTest, UpdateStopsReplacesAndReportsThePreviousVersion) {
  // Only the version differs from the current unit, which is enough to make the texts unequal and
  // send install down the update path.
  std::string old = renderedUnit("1.0.0");
  ASSERT_TRUE(base::MkdirAll(host_.unitDir()).has_value());
  ASSERT_TRUE(base::WriteFile(host_.unitPath(), old).has_value());
  // The file and the manager's state are set up separately; the update needs both to see a
  // previous version and a daemon to stop.
  host_.change([](fakes::FakeSystemctlState& s) {
    s.Enabled = true;
    s.ActiveState = "active";
    s.MainPID = 5;
  });
  testing::Outcome r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service updated: " + host_.unitPath() +
                       " version=" + std::string(clibase::kVersion) +
                       " previous_version=1.0.0 launch_at_login=true\n");
  // The stop comes before the new file is loaded, because the old daemon was active.
  EXPECT_THAT(host_.changes(), ElementsAre("stop", "daemon-reload", "enable", "start"));
  EXPECT_EQ(unitText(), renderedUnit());
  // Shows that the start used the replaced unit and not the old command line.
  EXPECT_THAT(host_.state().LastExecStart, ::testing::Contains(std::string(clibase::kVersion)));
}

TEST_F(InstallTest, EachFailureOfTheManagerRollsAFirstInstallBack) {
  // Each row breaks one step and expects the calls made up to it, followed by the rollback's stop,
  // disable and reload. A failing enable gives daemon-reload, enable and then those three. A
  // failing `show` gives no changes, because the state is read before the unit is written.
  struct Case {
    std::string name;
    std::string verb;       // failing verb, or empty
    std::string behaviour;  // start behaviour
    std::string err;
    // In the reload row the rollback's own reload fails as well. That result is discarded, so the
    // message names only the first failure and has no "previous service restored".
    std::vector<std::string> changes;
  } cases[] = {
      {"the manager cannot be reached",
       "show",
       "",
       "daemon service failed: inspect systemd user unit: Failed to connect to bus: No medium "
       "found\n",
       {}},
      {"start fails",
       "start",
       "",
       std::string("daemon service failed: start updated daemon: start systemd user unit: ") +
           fakes::kStartJobFailed + "; previous service restored\n",
       {"daemon-reload", "enable", "start", "stop", "disable", "daemon-reload"}},
      {"enable fails",
       "enable",
       "",
       "daemon service failed: configure updated daemon: enable systemd user unit: Failed to "
       "connect to bus: No "
       "medium found; previous service restored\n",
       {"daemon-reload", "enable", "stop", "disable", "daemon-reload"}},
      {"reload fails",
       "daemon-reload",
       "",
       "daemon service failed: reload updated systemd user unit: reload systemd user manager: "
       "Failed to connect to "
       "bus: No medium found\n",
       {"daemon-reload", "stop", "disable", "daemon-reload"}},
      {"never active",
       "",
       fakes::kNeverActive,
       "daemon service failed: verify installed daemon: systemd user unit did not reach running "
       "state: "
       "active=inactive sub=dead pid=0; previous service restored\n",
       {"daemon-reload", "enable", "start", "stop", "disable", "daemon-reload"}},
      {"activating forever",
       "",
       fakes::kActivatingForever,
       "daemon service failed: verify installed daemon: systemd user unit did not reach running "
       "state: "
       "active=activating sub=start pid=0; previous service restored\n",
       {"daemon-reload", "enable", "start", "stop", "disable", "daemon-reload"}},
      {"exits at once",
       "",
       "exit:3",
       "daemon service failed: verify installed daemon: systemd user unit failed with status 3; "
       "previous service "
       "restored\n",
       {"daemon-reload", "enable", "start", "stop", "disable", "daemon-reload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each row, since failures and start behaviour would otherwise leak into the
    // next one.
    FakeServiceHost host;
    host.change([&](fakes::FakeSystemctlState& s) {
      // Start fails with a job error of its own; the other verbs fail as if the bus could not be
      // reached.
      if (!c.verb.empty())
        s.Failures[c.verb] = c.verb == "start" ? fakes::kStartJobFailed : fakes::kBusFailure;
      s.StartBehaviour = c.behaviour;
    });
    testing::Outcome r = testing::RunCommand(
        runDaemonServiceInstall,
        {"--platform", "linux", "--binary", host.binary(), "--data-dir", host.home() + "/d"});
    EXPECT_EQ(r.status, 1);
    // The success line is written only after the wait has confirmed, so a failure prints nothing
    // on standard output.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(host.changes(), ElementsAreArray(c.changes));
    EXPECT_FALSE(*base::Exists(host.unitPath())) << "a half-installed unit stays behind";
    EXPECT_FALSE(host.state().Enabled);
    // Matters most for the unit that activates forever: without the rollback's stop it would still
    // be starting.
    EXPECT_NE(host.state().ActiveState, "active");
  }
}

TEST_F(InstallTest, FailedUpdateWhoseRollbackFailsNamesBothCauses) {
  const std::string old = renderedUnit("1.0.0");
  ASSERT_TRUE(base::MkdirAll(host_.unitDir()).has_value());
  ASSERT_TRUE(base::WriteFile(host_.unitPath(), old).has_value());
  host_.change([](fakes::FakeSystemctlState& s) {
    s.Enabled = true;
    s.ActiveState = "active";
    s.MainPID = 5;
    // Applies to every start, so the replacement and the restored unit both exit with status 1.
    s.StartBehaviour = "exit:1";
  });
  testing::Outcome r = install({"--launch-at-login=false"});
  EXPECT_EQ(r.status, 1);
  // The old unit cannot start either (same behaviour), so the rollback fails too and says so.
  EXPECT_EQ(r.err,
            "daemon service failed: verify installed daemon: systemd user unit failed with status "
            "1; rollback also "
            "failed: systemd user unit failed with status 1\n");
  // The rollback puts back the file and the enablement before it tries to start, so both hold
  // although that start fails. The update had disabled the unit, so Enabled can only be true again
  // through the rollback.
  EXPECT_EQ(unitText(), old);
  EXPECT_TRUE(host_.state().Enabled);
}

TEST_F(InstallTest, FailedUpdateBringsThePreviousUnitBack) {
  const std::string old = renderedUnit("1.0.0");
  ASSERT_TRUE(base::MkdirAll(host_.unitDir()).has_value());
  ASSERT_TRUE(base::WriteFile(host_.unitPath(), old).has_value());
  host_.change([](fakes::FakeSystemctlState& s) {
    s.Enabled = true;
    s.ActiveState = "active";
    s.MainPID = 5;
  });
  // Only the replacement's start fails; the previous unit starts again.
  lifecycle::ServiceOps ops = lifecycle::serviceOps();
  int starts = 0;
  // Keeps the fake's own RunCommand by value. Looking it up through serviceOps() at call time
  // would find this wrapper again and recurse without end.
  ops.RunCommand = [&starts, fake = lifecycle::serviceOps().RunCommand](
                       std::string_view program, const std::vector<std::string>& args) {
    // args[0] is "--user" and args[1] the verb. The counter comes last in the condition, so only
    // start commands advance it and just the first of them fails.
    if (args.size() > 1 && args[1] == "start" && starts++ == 0) {
      base::CombinedOutput out;
      out.output = fakes::kStartJobFailed;
      out.status = base::Fail(base::NewError("exit status 1"));
      return out;
    }
    return fake(program, args);
  };
  // Declared after `starts` and `ops`, so the wrapper is removed before the counter it refers to
  // goes away.
  lifecycle::ScopedServiceOps failing_start(ops);
  testing::Outcome r = install({"--launch-at-login=false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            std::string("daemon service failed: start updated daemon: start systemd user unit: ") +
                fakes::kStartJobFailed + "; previous service restored\n");
  EXPECT_EQ(unitText(), old);
  fakes::FakeSystemctlState s = host_.state();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.ActiveState, "active");
  // The restored daemon runs with the old unit's arguments, not merely under the same unit name.
  EXPECT_THAT(s.LastExecStart, ::testing::Contains(std::string("1.0.0")));
  // The first three calls belong to the update and the last four to the rollback. The failed start
  // was answered by the wrapper and did not reach the fake, so one start appears and not two.
  EXPECT_THAT(host_.changes(), ElementsAre("stop", "daemon-reload", "disable", "stop",
                                           "daemon-reload", "enable", "start"));
}

TEST_F(InstallTest, RefusalsBeforeAnythingChanges) {
  // Mode 0644 has no execute bit, so the file exists but does not pass as a service binary.
  ASSERT_TRUE(base::WriteFile(host_.path("plain"), "x", 0644).has_value());
  ASSERT_TRUE(base::MkdirAll(host_.path("busy")).has_value());
  // Any file makes the directory non-empty; this one is neither the archive marker nor the
  // database.
  ASSERT_TRUE(base::WriteFile(host_.path("busy/notes.txt"), "x").has_value());
  // The rows share one host, because a refusal is expected to leave nothing for the next row to
  // trip over.
  struct Case {
    std::string name;
    clibase::Args args;
    std::string err;
  } cases[] = {
      {"a binary without an execute bit",
       {"--platform", "linux", "--binary", host_.path("plain"), "--data-dir", host_.path("d")},
       "daemon service failed: binary " + host_.path("plain") +
           " must be a regular executable file\n"},
      {"a missing binary",
       {"--platform", "linux", "--binary", host_.path("none"), "--data-dir", host_.path("d")},
       "daemon service failed: inspect binary " + host_.path("none") + ": stat " +
           host_.path("none") + ": no such file or directory\n"},
      {"a non-empty custom data directory",
       {"--platform", "linux", "--binary", host_.binary(), "--data-dir", host_.path("busy")},
       "daemon service failed: validate data directory ownership: refuse non-empty custom data "
       "directory without "
       ".strovia-archive-root or strovia.db\n"},
      {"a macOS definition on Linux",
       {"--platform", "macos", "--binary", host_.binary(), "--data-dir", host_.path("d")},
       "daemon service failed: macOS LaunchAgent install must run on macOS; on this host use "
       "--platform linux\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Outcome r = testing::RunCommand(runDaemonServiceInstall, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(*base::Exists(host_.unitPath()));
    // The data directory is created only after the binary and ownership checks, so a refused
    // command must not leave one.
    EXPECT_FALSE(*base::Exists(host_.path("d")));
  }
  // Checked once for all rows: none of them got as far as calling systemctl.
  EXPECT_THAT(host_.verbs(), ElementsAre());
}

TEST_F(InstallTest, BinaryIsCheckedBeforeTheLock) {
  ASSERT_TRUE(base::WriteFile(host_.path("plain"), "x", 0644).has_value());
  testing::Outcome r = testing::RunCommand(
      runDaemonServiceInstall,
      {"--platform", "linux", "--binary", host_.path("plain"), "--data-dir", dataDir()});
  EXPECT_EQ(r.status, 1);
  // The lock file would exist if the lock had been attempted, so its absence proves the order of
  // the two steps.
  EXPECT_FALSE(*base::Exists(host_.home() + "/.dev.strovia.daemon.service-lifecycle.lock"));
}

TEST_F(InstallTest, SecondLifecycleCommandFailsWhileOneHoldsTheLock) {
  // Held until the test ends, so both commands below meet a taken lock, even though they run in
  // the same process.
  auto held = tryAcquireServiceLifecycleLock();
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(held->path(), host_.home() + "/.dev.strovia.daemon.service-lifecycle.lock");
  testing::Outcome r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: lock service lifecycle: service lifecycle is in use by another "
            "Strovia "
            "process\n");
  // No unit is installed here, yet the lock error is reported: control takes the lock before it
  // looks for the unit file.
  r = testing::RunCommand([](const clibase::Args& a, std::ostream& o,
                             std::ostream& e) { return runDaemonServiceControl(a, o, e, false); },
                          {});
  EXPECT_EQ(r.err,
            "daemon service failed: lock service lifecycle: service lifecycle is in use by another "
            "Strovia "
            "process\n");
  EXPECT_FALSE(*base::Exists(host_.unitPath()));
}

// ---- start and restart ----

int start(const clibase::Args& a, std::ostream& o, std::ostream& e) {
  // These two wrappers fix the restart flag, which gives RunCommand a callable with just the three
  // parameters it passes.
  return runDaemonServiceControl(a, o, e, false);
}
int restart(const clibase::Args& a, std::ostream& o, std::ostream& e) {
  return runDaemonServiceControl(a, o, e, true);
}

// The steps build on each other: the install, the start behaviour and the injected failure all
// stay in effect for the commands that follow.
TEST_F(InstallTest, StartAndRestart) {
  testing::Outcome r = testing::RunCommand(start, {"--data-dir", dataDir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "daemon service failed: systemd user unit is not installed; run daemon service install\n");

  ASSERT_EQ(install().status, 0);
  host_.clearCalls();
  r = testing::RunCommand(restart, {"--data-dir", dataDir()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service restarted: strovia-daemon.service\n");
  EXPECT_THAT(host_.changes(), ElementsAre("daemon-reload", "restart"));
  // One start comes from the install and one from the restart.
  EXPECT_EQ(host_.state().Starts, 2);

  // Affects only starts from now on; the daemon already running stays active.
  host_.change([](fakes::FakeSystemctlState& s) { s.StartBehaviour = "exit:2"; });
  r = testing::RunCommand(start, {"--data-dir", dataDir()});
  EXPECT_EQ(r.status, 0) << "already running: nothing to start";
  // Restart launches the daemon again even though it is active, so here the new behaviour takes
  // effect and the wait sees the unit fail.
  r = testing::RunCommand(restart, {"--data-dir", dataDir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: verify restart: systemd user unit failed with status 2\n");

  failOn("daemon-reload", fakes::kBusFailure);
  r = testing::RunCommand(start, {"--data-dir", dataDir()});
  // The message has no "verify" part, because the reload comes before the start and its error is
  // passed on as it is.
  EXPECT_EQ(r.err,
            "daemon service failed: reload systemd user manager: Failed to connect to bus: No "
            "medium found\n");

  // The pending marker lies beside the data directory, not in it, and its content appears as the
  // path in the message. The reload failure is still set, so getting this error shows that the
  // deletion check runs before the reload.
  ASSERT_TRUE(base::WriteFile(dataDir() + ".deletion-pending", "/q\n").has_value());
  r = testing::RunCommand(start, {"--data-dir", dataDir()});
  EXPECT_EQ(r.err, "daemon service failed: archive deletion requires recovery at /q\n");
}

}  // namespace
}  // namespace strovia::service
