/*
 * Drives the service commands from argument list to printed output against FakeMacHost, which
 * stands in for launchd, its command line tools and the user's home. A case first puts the host in
 * a state, by a real install or by installOld, may queue failures or job runs on the fake launchd,
 * then runs a command and checks its message, the recorded launchd changes, the definition file or
 * the job. Changes() carries the order the service code depends on, such as lint before bootout
 * before bootstrap. Recorded calls add up until ClearCalls, so steps that only prepare the host
 * are cleared before the command under test.
 */
#include "cli/internal/service/service_launchd.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/service/launchd_testing.h"
#include "cli/internal/service/service_install.h"
#include "cli/internal/service/service_logs.h"
#include "cli/internal/service/service_status.h"
#include "cli/internal/service/service_support.h"
#include "cli/internal/service/service_testing.h"
#include "cli/internal/service/service_uninstall.h"

namespace strovia::service {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using testing::FakeMacHost;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kLabel(kDaemonServiceLabel);
const std::string kVersionText(clibase::kVersion);

// One fixture object serves a whole test; table tests swap the host inside it between cases. The
// helpers are public because the status cases receive the fixture itself and call them from
// lambdas.
class LaunchAgentTest : public ::testing::Test {
 public:
  // Extra arguments go after the defaults, so a repeated flag replaces the default one:
  // install({"--data-dir", odd_dir}) passes --data-dir twice and the job gets odd_dir.
  testing::Outcome install(std::vector<std::string> extra = {}) {
    clibase::Args args = {"--platform",    "macos",      "--binary",
                          host().binary(), "--data-dir", host().dataDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunCommand(runDaemonServiceInstall, args);
  }
  testing::Outcome control(bool restart) {
    return testing::RunCommand(restart ? restartCommand : startCommand,
                               {"--data-dir", host().dataDir()});
  }
  // Renders the expected property list from the same binary and data directory that install()
  // passes, so tests can compare whole files. A different version or launch setting is enough to
  // make the bytes differ, which turns the next install into an update.
  std::string rendered(std::string version = kVersionText, bool launch_at_login = true) {
    daemonServiceConfig cfg;
    cfg.Platform = "macos";
    cfg.Binary = host().binary();
    cfg.DataDir = host().dataDir();
    cfg.LaunchAtLogin = launch_at_login;
    cfg.Version = std::move(version);
    return renderLaunchAgent(cfg);
  }
  // A definition installed and running before the test, as an earlier
  // version left it.
  void installOld(const std::string& version = "1.0.0", bool loaded = true) {
    // An ASSERT in a void helper ends only the helper, so the calling test would run on after a
    // failed setup.
    ASSERT_TRUE(base::MkdirAll(host().agentsDir()).has_value());
    ASSERT_TRUE(base::WriteFile(host().plistPath(), rendered(version)).has_value());
    if (loaded) {
      ASSERT_EQ(host()
                    .launchd()
                    .Run("/bin/launchctl", {"bootstrap", "gui/501", host().plistPath()})
                    .exit_code,
                0);
    }
    // Drops the bootstrap above from the record; the Changes() lists in the tests then hold only
    // what the command did.
    host().launchd().ClearCalls();
  }
  // Nothing but the definition is left in the LaunchAgents directory.
  void expectNoStagedFile() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(host().agentsDir().c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != kLabel + ".plist") names.push_back(name);
      }
      ::closedir(d);
    }
    EXPECT_THAT(names, ElementsAre());
  }

  static int startCommand(const clibase::Args& a, std::ostream& o, std::ostream& e) {
    return runDaemonServiceControl(a, o, e, false);
  }
  static int restartCommand(const clibase::Args& a, std::ostream& o, std::ostream& e) {
    return runDaemonServiceControl(a, o, e, true);
  }

  FakeMacHost& host() { return *host_; }
  // A fresh host for the next case of a table.
  void renewHost() {
    host_.reset();  // its operations go before the next one's are installed
    host_ = std::make_unique<FakeMacHost>();
  }

  std::unique_ptr<FakeMacHost> host_ = std::make_unique<FakeMacHost>();
};

TEST_F(LaunchAgentTest, FirstInstallChecksLoadsAndWaitsForTheJob) {
  testing::Outcome r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service installed: " + host().plistPath() + " version=" + kVersionText +
                       " previous_version=- launch_at_login=true\n");
  EXPECT_EQ(host().plist(), rendered());
  // RunAtLoad starts the job as launchd loads it: no kickstart.
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("lint", "bootstrap"));
  ASSERT_NE(host().job(), nullptr);
  EXPECT_TRUE(host().job()->running);
  EXPECT_THAT(host().job()->program_arguments,
              ElementsAre(host().binary(), "daemon", "service", "run", "--data-dir",
                          host().dataDir(), "--max-log-bytes", "5242880", "--log-generations", "3",
                          "--service-version", kVersionText));
  EXPECT_EQ(host().job()->environment.at("STROVIA_SERVICE_VERSION"), kVersionText);
  // The job must be watched for at least two seconds before success is reported; the host counts
  // the time waited.
  EXPECT_GE(host().slept(), 2 * base::kSecond);

  // Masking with 0777 keeps just the permission bits, without the file type. Definition and
  // directory must be closed to other users: 0600 and 0700.
  struct stat st {};
  ASSERT_EQ(::stat(host().plistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(host().agentsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(base::ReadFile(host().dataDir() + "/.strovia-archive-root").value_or(""),
            "strovia-local-archive-v1\n");
  EXPECT_TRUE(base::Stat(host().dataDir() + "/log").value().IsDir());
  expectNoStagedFile();
}

// The data directory holds an ampersand, a quote, spaces and angle brackets, some of which would
// break the XML if written raw. The file must hold the entities and the job the original path.
TEST_F(LaunchAgentTest, PathsThatMustBeEscapedReachLaunchdUnchanged) {
  const std::string odd_dir = host().home() + "/Tom & Jerry's <archive>";
  testing::Outcome r = install({"--data-dir", odd_dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(host().plist(), HasSubstr("Tom &amp; Jerry&#39;s &lt;archive&gt;"));
  // Index 5 is the value after --data-dir: the binary is 0, then daemon, service, run and the flag
  // at 4.
  EXPECT_EQ(host().job()->program_arguments.at(5), odd_dir);
}

// A second install with equal bytes goes through recoverInstalled, which repairs launchd's side
// and leaves the file alone. The four rounds cover a healthy job, a stopped one, one launchd
// forgot and one that will not start.
TEST_F(LaunchAgentTest, TheSameDefinitionIsKeptAndOnlyRecovered) {
  ASSERT_EQ(install().status, 0);
  host().launchd().ClearCalls();
  const long starts = host().launchd().Starts();
  testing::Outcome r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service already installed: " + host().plistPath() +
                       " version=" + kVersionText + " state_preserved=true\n");
  // The staged copy is checked before the installed file is even read, so lint shows up although
  // nothing changes.
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("lint"));
  EXPECT_EQ(host().launchd().Starts(), starts);

  // A job that stopped is started again with -k; one launchd forgot is loaded.
  host().mutableJob()->running = false;
  host().launchd().ClearCalls();
  ASSERT_EQ(install().status, 0);
  EXPECT_THAT(
      host().launchd().Calls(),
      ::testing::Contains(ElementsAre("/bin/launchctl", "kickstart", "-k", "gui/501/" + kLabel)));
  ASSERT_EQ(host().launchd().Run("/bin/launchctl", {"bootout", "gui/501/" + kLabel}).exit_code, 0);
  host().launchd().ClearCalls();
  r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("lint", "bootstrap"));
  EXPECT_TRUE(host().job()->running);

  host().mutableJob()->running = false;
  // The next start of the job never shows as running and ends with code 2, so the kickstart itself
  // works and the wait afterwards fails.
  host().launchd().next_runs.push_back({.running_prints = 0, .exit_code = 2});
  r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      StartsWith(
          "daemon service failed: recover installed daemon: LaunchAgent exited with code 2: "));
  EXPECT_EQ(host().plist(), rendered());
}

// Switching launch at login off changes the path after the load: launchd leaves the job stopped,
// so the code must kickstart it.
TEST_F(LaunchAgentTest, UpdateUnloadsReplacesAndReportsThePreviousVersion) {
  installOld("1.0.0");
  testing::Outcome r = install({"--launch-at-login=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service updated: " + host().plistPath() + " version=" + kVersionText +
                       " previous_version=1.0.0 launch_at_login=false\n");
  // Without RunAtLoad the loaded job is started by hand, without -k.
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("lint", "bootout", "bootstrap", "kickstart"));
  EXPECT_THAT(host().launchd().Calls(),
              ::testing::Contains(ElementsAre("/bin/launchctl", "kickstart", "gui/501/" + kLabel)));
  EXPECT_EQ(host().plist(), rendered(kVersionText, false));
  EXPECT_TRUE(host().job()->running);
  EXPECT_FALSE(host().job()->run_at_load);
  EXPECT_FALSE(host().job()->keep_alive);
  expectNoStagedFile();
}

// Every failure of an update: its message, and the old definition back in
// place, loaded and running.
TEST_F(LaunchAgentTest, AFailedUpdateRestoresThePreviousService) {
  // An empty err_suffix means err_prefix is the entire message. Otherwise the middle is skipped,
  // since it holds launchctl's print of the job.
  struct Case {
    std::string name;
    std::function<void(FakeMacHost&)> arrange;
    std::vector<std::string> extra;
    std::string err_prefix;
    std::string err_suffix;
    std::vector<std::string> changes;
  };
  const std::string failure = "Bootstrap failed: 5: Input/output error";
  // Each case breaks one step after the rename; in each changes list the last bootout and
  // bootstrap belong to the rollback.
  const std::vector<Case> cases = {
      {"the new job exits within the confirmation",
       [](FakeMacHost& h) {
         // The job answers running three times and then exits with code 1, so a check that stopped
         // at the first running answer would report success.
         h.launchd().next_runs.push_back({.running_prints = 3, .exit_code = 1});
       },
       {},
       "daemon service failed: verify installed daemon: LaunchAgent exited with code 1: gui/501/" +
           kLabel + " = {",
       "; previous service restored\n",
       {"lint", "bootout", "bootstrap", "bootout", "bootstrap"}},
      {"loading the new definition fails",
       [failure](FakeMacHost& h) {
         // The final 1 makes a single bootstrap fail. The rollback's own bootstrap then works,
         // which is why the list holds bootstrap twice and the old job runs again.
         h.launchd().failures["bootstrap"] = {failure, 5, 1};
       },
       {},
       "daemon service failed: start updated daemon: load LaunchAgent: " + failure +
           "; previous service restored\n",
       "",
       {"lint", "bootout", "bootstrap", "bootout", "bootstrap"}},
      {"starting it by hand fails",
       [](FakeMacHost& h) {
         // An install that loads a new definition calls kickstart only with launch at login off,
         // hence the extra flag. The restored definition has RunAtLoad, so the rollback loads it
         // without a second kickstart.
         h.launchd().failures["kickstart"] = {
             "Could not kickstart service: 1: Operation not permitted", 1, 1};
       },
       {"--launch-at-login=false"},
       "daemon service failed: start installed daemon: start LaunchAgent: Could not kickstart "
       "service: 1: "
       "Operation not permitted; previous service restored\n",
       "",
       {"lint", "bootout", "bootstrap", "kickstart", "bootout", "bootstrap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renewHost();
    installOld("1.0.0");
    const std::string old = host().plist();
    c.arrange(host());
    testing::Outcome r = install(c.extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err_suffix.empty()) {
      EXPECT_EQ(r.err, c.err_prefix);
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err_prefix));
      EXPECT_THAT(r.err, EndsWith(c.err_suffix));
    }
    EXPECT_THAT(host().launchd().Changes(), ElementsAreArray(c.changes));
    EXPECT_EQ(host().plist(), old);
    ASSERT_NE(host().job(), nullptr);
    EXPECT_TRUE(host().job()->running);
    // The version in the job's environment shows that launchd loaded the old definition; the file
    // comparison alone would not prove that.
    EXPECT_EQ(host().job()->environment.at("STROVIA_SERVICE_VERSION"), "1.0.0");
    expectNoStagedFile();
  }
}

// The first two cases fail while the old job still runs, the third while unloading it. None has
// reached the rename, so there is no rollback and no note about one in the message.
TEST_F(LaunchAgentTest, FailuresBeforeTheOldJobIsTouchedChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeMacHost&)> arrange;
    std::string err;
    std::vector<std::string> changes;
  };
  // In the last case bootout is accepted but bootout_lingers keeps the job listed, so the wait for
  // it to disappear gives up and the install stops with the old file in place.
  const std::vector<Case> cases = {
      {"plutil rejects the definition",
       [](FakeMacHost& h) {
         h.launchd().failures["lint"] = {
             "x.plist: Encountered unknown ampersand-escape sequence at line 9", 1, -1};
       },
       "daemon service failed: validate LaunchAgent: x.plist: Encountered unknown ampersand-escape "
       "sequence at line 9\n",
       {"lint"}},
      {"launchctl cannot be asked",
       [](FakeMacHost& h) {
         // Only an answer that the job is missing counts as not loaded. Any other print error
         // stops the install before bootout, because the state to restore would be unknown.
         h.launchd().failures["print"] = {"Bad request.", 64, -1};
       },
       "daemon service failed: inspect launchd job: Bad request.\n",
       {"lint"}},
      {"the old job does not finish unloading",
       [](FakeMacHost& h) { h.launchd().bootout_lingers = -1; },
       "daemon service failed: stop existing daemon before update: LaunchAgent did not finish "
       "unloading\n",
       {"lint", "bootout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renewHost();
    installOld("1.0.0");
    const std::string old = host().plist();
    c.arrange(host());
    testing::Outcome r = install();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(host().launchd().Changes(), ElementsAreArray(c.changes));
    EXPECT_EQ(host().plist(), old);
    expectNoStagedFile();
  }
}

// The rename fails after the old job was unloaded. The file never changed, so one bootstrap is
// enough to restore the service and rollbackDaemonService is not called.
TEST_F(LaunchAgentTest, AReplacementThatCannotBeActivatedReloadsTheOldFile) {
  installOld("1.0.0");
  // Copies the current operations and replaces only Rename; the scoped object puts the copy in
  // force for the rest of the test.
  lifecycle::ServiceOps ops = lifecycle::serviceOps();
  ops.Rename = [](std::string_view, std::string_view) -> base::Status {
    return base::Fail(base::NewError("rename: read-only file system"));
  };
  lifecycle::ScopedServiceOps failing_rename(ops);
  testing::Outcome r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "daemon service failed: activate LaunchAgent: rename: read-only file system\n");
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("lint", "bootout", "bootstrap"));
  EXPECT_EQ(host().plist(), rendered("1.0.0"));
  ASSERT_NE(host().job(), nullptr);
  EXPECT_TRUE(host().job()->running);
  expectNoStagedFile();
}

TEST_F(LaunchAgentTest, AFailedFirstInstallLeavesNoDefinition) {
  host().launchd().next_runs.push_back({.running_prints = 0, .exit_code = 1});
  testing::Outcome r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      StartsWith(
          "daemon service failed: verify installed daemon: LaunchAgent exited with code 1: "));
  EXPECT_THAT(r.err, EndsWith("; previous service restored\n"));
  EXPECT_FALSE(*base::Exists(host().plistPath()));
  EXPECT_EQ(host().job(), nullptr);
  expectNoStagedFile();

  // The rollback cannot unload the failed job: both causes are named, and
  // nothing further is tried.
  host().launchd().next_runs.push_back({.running_prints = 0, .exit_code = 1});
  host().launchd().failures["bootout"] = {"Boot-out failed: 1: Operation not permitted", 1, -1};
  host().launchd().ClearCalls();
  r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      EndsWith(
          "; rollback also failed: stop failed replacement before rollback: unload LaunchAgent: "
          "Boot-out failed: 1: Operation not permitted\n"));
  // The list ends at the failed bootout: removing the file or loading anything after that would go
  // on with the failed job still loaded.
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("lint", "bootstrap", "bootout"));
}

// The refusals in the table come before the definition is staged, so not even lint is recorded and
// no file appears.
TEST_F(LaunchAgentTest, InstallRefusals) {
  struct Case {
    std::string name;
    clibase::Args args;
    std::string err;
  };
  ASSERT_TRUE(base::WriteFile(host().path("not-exec"), "x", 0644).has_value());
  ASSERT_TRUE(base::MkdirAll(host().path("custom")).has_value());
  ASSERT_TRUE(base::WriteFile(host().path("custom/notes.txt"), "mine").has_value());
  const std::vector<Case> cases = {
      {"a binary without an execute bit",
       {"--binary", host().path("not-exec")},
       "daemon service failed: binary " + host().path("not-exec") +
           " must be a regular executable file\n"},
      {"someone else's directory",
       {"--binary", host().binary(), "--data-dir", host().path("custom")},
       "daemon service failed: validate data directory ownership: refuse non-empty custom data "
       "directory without "
       ".strovia-archive-root or strovia.db\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clibase::Args args = {"--platform", "macos", "--data-dir", host().dataDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::Outcome r = testing::RunCommand(runDaemonServiceInstall, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(host().launchd().Changes(), ElementsAre());
    EXPECT_FALSE(*base::Exists(host().plistPath()));
  }

  // Held to the end of the test, and within the same process: the install has to fail at once
  // instead of waiting for the lock.
  auto held = tryAcquireServiceLifecycleLock();
  ASSERT_TRUE(held.has_value());
  testing::Outcome r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: lock service lifecycle: service lifecycle is in use by another "
            "Strovia process\n");
}

// ---- status ----

TEST_F(LaunchAgentTest, StatusReadsTheDefinitionAndLaunchdsView) {
  struct Case {
    std::string name;
    std::function<void(LaunchAgentTest&)> arrange;
    std::string out;
    std::vector<std::string> json;  // fragments of the JSON form, in order
  };
  auto job = [](LaunchAgentTest& t) { return t.host().mutableJob(); };
  // Makes the job look ended but still loaded, with the given exit code: launchd keeps such a job
  // listed, so loaded stays true.
  auto stopped = [job](LaunchAgentTest& t, std::optional<int> code) {
    job(t)->running = false;
    job(t)->pid = 0;
    job(t)->last_exit_code = code;
  };
  const std::string v = kVersionText;
  // Each row pairs a host state with the full text output. The record is put together from two
  // sources, the definition file and launchctl print, and several rows are about what happens when
  // they disagree.
  const std::vector<Case> cases = {
      {"nothing installed",
       [](LaunchAgentTest&) {},
       "daemon service: uninstalled installed=false loaded=false recoverable=false "
       "launch_at_login=false version=-\n"
       "capture health: never_run\n",
       {"\"label\": \"" + kLabel + "\"", "\"state\": \"uninstalled\""}},
      {"running",
       [](LaunchAgentTest& t) { ASSERT_EQ(t.install().status, 0); },
       "daemon service: running installed=true loaded=true recoverable=false launch_at_login=true "
       "version=" +
           v + "\ncapture health: never_run\n",
       {"\"state\": \"running\"", "\"pid\": 5000", "\"version\": \"" + v + "\""}},
      {"installed, launchd does not have it",
       [](LaunchAgentTest& t) { t.installOld("1.0.0", false); },
       "daemon service: stopped installed=true loaded=false recoverable=true launch_at_login=true "
       "version=1.0.0\n"
       "capture health: never_run\nrecovery: strovia daemon service restart\n",
       {"\"state\": \"stopped\""}},
      {"exited cleanly",
       [&](LaunchAgentTest& t) {
         t.installOld();
         // An exit code of 0 leaves the state at stopped; only a nonzero code turns it into
         // crashed, as the next row shows with 1.
         stopped(t, 0);
       },
       "daemon service: stopped installed=true loaded=true recoverable=true launch_at_login=true "
       "version=1.0.0\n"
       "capture health: never_run\nrecovery: strovia daemon service restart\n",
       {"\"lastExitCode\": 0"}},
      {"exited with a code",
       [&](LaunchAgentTest& t) {
         t.installOld();
         stopped(t, 1);
       },
       "daemon service: crashed installed=true loaded=true recoverable=true launch_at_login=true "
       "version=1.0.0\n"
       "capture health: never_run\nrecovery: strovia daemon service restart\n",
       {"\"state\": \"crashed\"", "\"lastExitCode\": 1"}},
      {"running again after a crash",
       [job](LaunchAgentTest& t) {
         t.installOld();
         // An old exit code of 1 on a running job must not show as crashed, though it still
         // appears in the JSON.
         job(t)->last_exit_code = 1;
       },
       "daemon service: running installed=true loaded=true recoverable=false launch_at_login=true "
       "version=1.0.0\n"
       "capture health: never_run\n",
       {"\"state\": \"running\"", "\"lastExitCode\": 1"}},
      {"launch at login off",
       [](LaunchAgentTest& t) { ASSERT_EQ(t.install({"--launch-at-login=false"}).status, 0); },
       "daemon service: running installed=true loaded=true recoverable=false launch_at_login=false "
       "version=" +
           v + "\ncapture health: never_run\n",
       {"\"launchAtLogin\": false"}},
      {"launchctl fails",
       [](LaunchAgentTest& t) {
         t.installOld();
         // The -1 keeps print failing, which this row needs because status runs twice, once as
         // text and once as JSON.
         t.host().launchd().failures["print"] = {"Bad request.", 64, -1};
       },
       "daemon service: error installed=true loaded=false recoverable=true launch_at_login=true "
       "version=1.0.0\n"
       "capture health: never_run\nlifecycle error: Bad request.\nrecovery: strovia daemon service "
       "restart\n",
       {"\"lifecycleError\": \"Bad request.\""}},
      {"an unrecognised print",
       [](LaunchAgentTest& t) {
         t.installOld();
         t.host().launchd().omit_state = true;
       },
       "daemon service: unknown installed=true loaded=true recoverable=false launch_at_login=true "
       "version=1.0.0\n"
       "capture health: never_run\n"
       "lifecycle error: launchd job is loaded but its state format was not recognized\n",
       {"\"state\": \"unknown\""}},
      {"a version holding an ampersand",
       [](LaunchAgentTest& t) { t.installOld("1.0&x"); },
       "daemon service: running installed=true loaded=true recoverable=false launch_at_login=true "
       "version=1.0&amp;x\ncapture health: never_run\n",
       {"\"version\": \"1.0\\u0026amp;x\""}},
      {"loaded without a definition",
       [](LaunchAgentTest& t) {
         t.installOld();
         // Removing the file does not unload the job, so launchd still runs it. Version and launch
         // at login come from the file alone and fall back to a dash and false.
         ASSERT_TRUE(base::Remove(t.host().plistPath()).has_value());
       },
       "daemon service: running installed=false loaded=true recoverable=false "
       "launch_at_login=false version=-\n"
       "capture health: never_run\n",
       {"\"installed\": false", "\"loaded\": true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renewHost();
    c.arrange(*this);
    testing::Outcome r =
        testing::RunCommand(runDaemonServiceStatus, {"--data-dir", host().dataDir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    r = testing::RunCommand(runDaemonServiceStatus, {"--json", "--data-dir", host().dataDir()});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    for (const std::string& fragment : c.json) {
      // Each search starts where the previous fragment was found, so the fragments must appear in
      // the listed order.
      const size_t found = r.out.find(fragment, at);
      ASSERT_NE(found, std::string::npos) << fragment << " in order in\n" << r.out;
      at = found;
    }
    EXPECT_THAT(r.out, HasSubstr("\"plistPath\": \"" + host().plistPath() + "\""));
    EXPECT_THAT(r.out, HasSubstr("\"stdout\": \"" + host().dataDir() + "/log/daemon.out.log\""));
  }
}

TEST_F(LaunchAgentTest, StatusFailsOnlyWhenTheDefinitionCannotBeRead) {
  // Reading a directory fails with an error other than not-exist. A missing file would give the
  // uninstalled status and exit 0 instead.
  ASSERT_TRUE(
      base::MkdirAll(host().plistPath()).has_value());  // a directory where the file belongs
  testing::Outcome r =
      testing::RunCommand(runDaemonServiceStatus, {"--data-dir", host().dataDir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("daemon service failed: read LaunchAgent: "));
}

// ---- start and restart ----

TEST_F(LaunchAgentTest, StartAndRestart) {
  // The rounds build on one host in order: not installed, installed but not loaded, running, a
  // restart whose job exits, and a kickstart that is refused.
  testing::Outcome r = control(false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: LaunchAgent is not installed; run daemon service install\n");

  installOld("1.0.0", /*loaded=*/false);
  r = control(false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service started: " + kLabel + "\n");
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("bootstrap", "kickstart"));
  const long first_pid = host().job()->pid;

  host().launchd().ClearCalls();
  r = control(true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service restarted: " + kLabel + "\n");
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("kickstart"));
  EXPECT_THAT(
      host().launchd().Calls(),
      ::testing::Contains(ElementsAre("/bin/launchctl", "kickstart", "-k", "gui/501/" + kLabel)));
  // A new pid shows that the -k flag replaced the process; a plain kickstart would have left it
  // running.
  EXPECT_NE(host().job()->pid, first_pid);

  host().launchd().next_runs.push_back({.running_prints = 0, .exit_code = 3});
  r = control(true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      StartsWith(
          "daemon service failed: verify restart: LaunchAgent exited with code 3: gui/501/"));

  // The refused kickstart ends the command directly; unlike an install, start does not look
  // whether the job runs anyway.
  host().launchd().failures["kickstart"] = {
      "Could not kickstart service: 1: Operation not permitted", 1, -1};
  r = control(false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: start LaunchAgent: Could not kickstart service: 1: Operation "
            "not permitted\n");
}

TEST_F(LaunchAgentTest, StartRefusesWhileAnArchiveDeletionIsPending) {
  installOld("1.0.0");
  const std::string tombstone = host().dataDir() + ".deletion-pending";
  ASSERT_TRUE(lifecycle::writeArchiveDeletionPending(tombstone, host().dataDir() + ".deleting-1")
                  .has_value());
  testing::Outcome r = control(false);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("daemon service failed: archive deletion requires recovery at "));
  // The deletion check comes before any launchctl change, so the job that already runs is left
  // alone.
  EXPECT_THAT(host().launchd().Changes(), ElementsAre());
}

// ---- uninstall and logs ----

TEST_F(LaunchAgentTest, UninstallStopsTheJobAndRemovesItsDefinition) {
  ASSERT_EQ(install().status, 0);
  ASSERT_TRUE(base::WriteFile(host().dataDir() + "/strovia.db", "db").has_value());

  // The last 1 fails a single bootout: the first uninstall stops there with the definition kept,
  // and the second one, on the same host, succeeds.
  host().launchd().failures["bootout"] = {"Boot-out failed: 1: Operation not permitted", 1, 1};
  testing::Outcome r =
      testing::RunCommand(runDaemonServiceUninstall, {"--data-dir", host().dataDir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: stop daemon before uninstall: unload LaunchAgent: Boot-out "
            "failed: 1: Operation "
            "not permitted\n");
  EXPECT_TRUE(*base::Exists(host().plistPath()));

  host().launchd().ClearCalls();
  r = testing::RunCommand(runDaemonServiceUninstall,
                          {"--data-dir", host().dataDir(), "--delete-archive",
                           "--confirm-delete-archive", "DELETE-LOCAL-ARCHIVE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service uninstalled: " + host().plistPath() +
                       "\nlocal archive deleted after explicit confirmation: " + host().dataDir() +
                       "\n");
  EXPECT_THAT(host().launchd().Changes(), ElementsAre("bootout"));
  EXPECT_EQ(host().job(), nullptr);
  EXPECT_FALSE(*base::Exists(host().plistPath()));
  EXPECT_FALSE(*base::Exists(host().dataDir()));

  // Nothing left: uninstalling again removes nothing and keeps the archive word.
  host().launchd().ClearCalls();
  // The name darwin is accepted for the macOS platform here. With no job loaded, StopForUninstall
  // returns before bootout, and a definition that is already missing counts as removed.
  r = testing::RunCommand(runDaemonServiceUninstall,
                          {"--platform", "darwin", "--data-dir", host().dataDir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service uninstalled: " + host().plistPath() +
                       "\nlocal archive retained: " + host().dataDir() + "\n");
  EXPECT_THAT(host().launchd().Changes(), ElementsAre());

  // Asking for linux on a macOS host is refused with status 2, while the failed bootout above
  // ended with 1.
  r = testing::RunCommand(runDaemonServiceUninstall,
                          {"--platform", "linux", "--data-dir", host().dataDir()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "daemon service failed: real uninstall requires the matching macOS or Linux host\n");
}

TEST_F(LaunchAgentTest, LogsOpenInFinder) {
  ASSERT_EQ(install().status, 0);
  testing::Outcome r =
      testing::RunCommand(runDaemonServiceLogs, {"--open", "--data-dir", host().dataDir()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly one path may be opened: the log directory that the install created under the data
  // directory.
  EXPECT_THAT(host().launchd().Opened(), ElementsAre(host().dataDir() + "/log"));
}

}  // namespace
}  // namespace strovia::service
