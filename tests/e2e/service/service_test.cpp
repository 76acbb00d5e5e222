// The daemon as a user service, driven through the built binary with a fake
// systemd user manager first on PATH: install, run, inspect, restart, logs,
// uninstall and archive deletion, and what each failure of the manager
// leaves behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "tests/e2e/service_env.h"

namespace strovia::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Matched exactly, case included: the lower-case spelling is one of the refused cases in the
// archive deletion tests.
constexpr char kConfirm[] = "DELETE-LOCAL-ARCHIVE";
const std::string kBinary = STROVIA_BINARY;

// A file that is missing or unreadable reads as empty, so a log can be polled before the daemon
// has created it.
std::string read(const std::string& path) { return base::ReadFile(path).value_or(""); }
bool exists(const std::string& path) { return *base::Exists(path); }
// Signal 0 delivers nothing and only asks whether the process can be signalled. The pid > 0 guard
// matters because kill(0, 0) addresses the caller's own process group and would succeed, so the
// MainPID of 0 of a stopped unit has to be ruled out first.
bool alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }
// Text without a newline comes back whole, since find then gives npos and substr takes that as "to
// the end".
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
// Bare names of the direct children only, without descending. The set makes the comparison
// independent of the order in which the directory lists them; a directory that does not exist
// throws.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Takes the second blank-separated word of what "strovia version" prints, or an empty string if
// there are fewer than two. The static runs the binary once per test process, and the word is
// copied because r goes away with the lambda.
std::string version() {
  static const std::string v = [] {
    TempDir tmp;
    Result r = RunStrovia({"version"}, Env(tmp / "home"));
    std::vector<std::string_view> words = base::Fields(r.out);
    return words.size() > 1 ? std::string(words[1]) : std::string();
  }();
  return v;
}

// Arguments of a real install; a dry run is made by appending --dry-run to them. The binary can be
// replaced to put the service under another path.
std::vector<std::string> install(const std::string& data_dir, const std::string& binary = kBinary) {
  return {"daemon",   "service", "install",    "--platform", "linux",
          "--binary", binary,    "--data-dir", data_dir};
}

// Follows one service through its whole life. The steps share the data directory and build on each
// other: first_pid and second_pid, taken along the way, show later whether a command replaced,
// kept or stopped the process, so the order cannot be changed freely.
TEST(ServiceLifecycleTest, InstallInspectRestartLogsAndUninstall) {
  ServiceMachine m;
  const std::string data = m.path("data");

  // The dry run has to come first, while there is no unit, no data directory and no call to the
  // manager yet; after the real install the four checks below could not tell who made them.
  Result dry = m.run({"daemon", "service", "install", "--dry-run", "--platform", "linux",
                      "--binary", kBinary, "--data-dir", data});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, StartsWith("dry-run install target: " + m.unitPath() + "\n[Unit]\n"));
  EXPECT_FALSE(exists(m.unitPath()));
  EXPECT_FALSE(exists(data));
  EXPECT_TRUE(m.state().Calls.empty());

  Result r = m.run(install(data));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service installed: " + m.unitPath() + " version=" + version() +
                       " previous_version=- launch_at_login=true\n");
  fakes::FakeSystemctlState s = m.state();
  // Neither the log bound nor the number of generations was given to install, so these are the
  // defaults it writes into the unit: 5242880 is 5 * 1024 * 1024 bytes, kept over 3 generations.
  EXPECT_THAT(s.LastExecStart, ElementsAre(kBinary, "daemon", "service", "run", "--data-dir", data,
                                           "--max-log-bytes", "5242880", "--log-generations", "3",
                                           "--service-version", version()));
  // The version reaches the service twice, as an argument and in its environment, and both must
  // agree with the binary's own.
  EXPECT_EQ(s.LastEnvironment["STROVIA_SERVICE_VERSION"], version());
  EXPECT_TRUE(s.Enabled);
  const int64_t first_pid = s.MainPID;
  ASSERT_TRUE(alive(first_pid));

  // The service run logs its start, then the daemon's passes.
  const std::string out_log = data + "/log/daemon.out.log";
  // The daemon writes its log in its own time after install has returned, so the test polls; on a
  // timeout both logs are printed to show how far it came.
  ASSERT_TRUE(eventually([&] {
    return read(out_log).find("capture scanned=") != std::string::npos;
  })) << read(out_log)
      << read(data + "/log/daemon.err.log");
  // The pid the service logs for itself must be the MainPID the manager holds, which shows that
  // the process started by the manager is the one doing the work and not a parent of it.
  EXPECT_EQ(firstLine(read(out_log)), "service starting version=" + version() +
                                          " pid=" + std::to_string(first_pid) +
                                          " log_bound=5242880 generations=3");

  // Only the beginning is compared, because the heartbeat that follows changes from run to run.
  r = m.run({"daemon", "service", "status", "--data-dir", data});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("daemon service: running installed=true loaded=true recoverable=false "
                         "launch_at_login=true version=" +
                         version() + "\ncapture health: healthy heartbeat="));
  r = m.run({"daemon", "service", "status", "--json", "--data-dir", data});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each key is searched for from where the one before it was found, so this checks the order of
  // the fields as well as their presence, while other fields may stand between them.
  size_t at = 0;
  for (const std::string& key : std::vector<std::string>{
           "\"label\": \"strovia-daemon.service\"", "\"installed\": true", "\"loaded\": true",
           "\"state\": \"running\"", "\"recoverable\": false",
           "\"pid\": " + std::to_string(first_pid), "\"launchAtLogin\": true",
           "\"version\": \"" + version() + "\"", "\"plistPath\": \"" + m.unitPath() + "\"",
           "\"dataDir\": \"" + data + "\"", "\"logs\": {", "\"logMaxBytes\": 5242880",
           "\"logGenerations\": 3", "\"captureState\": \"healthy\"", "\"lastHeartbeat\": \""}) {
    const size_t found = r.out.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in order in\n" << r.out;
    at = found;
  }
  // A service that is running has no exit to report, so the field is left out altogether.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("lastExitCode")));

  r = m.run({"daemon", "service", "logs", "--open", "--data-dir", data});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("- stdout: " + out_log + "\n"));
  // The outer list holds the calls to the opener and the inner one the arguments of a call: one
  // call, with the log directory as its only argument.
  EXPECT_THAT(m.state().Opened, ElementsAre(ElementsAre(data + "/log")));

  r = m.run({"daemon", "service", "restart", "--data-dir", data});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service restarted: strovia-daemon.service\n");
  const int64_t second_pid = m.state().MainPID;
  // A restart has to end the old process as well as start a new one; two daemons on one archive
  // would pass a check of the new pid alone.
  EXPECT_NE(second_pid, first_pid);
  EXPECT_FALSE(alive(first_pid));
  EXPECT_TRUE(alive(second_pid));
  // Each service run logs one such line, so exactly two means that the restarted run appended to
  // the log of the first and that nothing started a third time.
  ASSERT_TRUE(eventually([&] { return count(read(out_log), "service starting version=") == 2; }))
      << read(out_log);

  r = m.run(install(data));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service already installed: " + m.unitPath() + " version=" + version() +
                       " state_preserved=true\n");
  EXPECT_EQ(m.state().MainPID, second_pid) << "an identical unit is not restarted";

  r = m.run({"daemon", "service", "uninstall", "--platform", "linux", "--data-dir", data});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service uninstalled: " + m.unitPath() +
                       "\nlocal archive retained: " + data + "\n");
  EXPECT_FALSE(alive(second_pid));
  EXPECT_FALSE(exists(m.unitPath()));
  // Without --delete-archive an uninstall takes away the unit and the process but leaves the
  // archive.
  EXPECT_TRUE(exists(data + "/strovia.db"));

  // The service state and the capture health are reported apart: with the unit gone, the last
  // heartbeat is still shown.
  r = m.run({"daemon", "service", "status", "--data-dir", data});
  EXPECT_THAT(
      r.out,
      StartsWith("daemon service: uninstalled installed=false loaded=false recoverable=false "
                 "launch_at_login=false version=-\ncapture health: healthy heartbeat="));
}

// With $HOME elsewhere than the account's home, the dry runs, the install
// and the uninstall all name one unit file, in the account's home, where
// the user manager reads it; the other home is left as it was.
TEST(ServiceLifecycleTest, OneUnitFileWhateverHOMENames) {
  ServiceMachine m;
  const std::string other = m.path("other-home");
  ASSERT_TRUE(base::MkdirAll(other));
  // The changed HOME lives in a copy of the machine's environment, and the commands below go
  // through the run lambda so that each of them sees it.
  Env env = m.env();
  env.Set("HOME", other);
  const std::string data = m.path("data");
  auto run = [&](std::vector<std::string> args) { return RunStrovia(args, env); };

  // The same arguments as the real install further down, so that the dry run and the install can
  // be held to the same unit path.
  std::vector<std::string> dry = install(data);
  dry.push_back("--dry-run");
  Result r = run(dry);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(firstLine(r.out), "dry-run install target: " + m.unitPath());
  r = run(
      {"daemon", "service", "uninstall", "--dry-run", "--platform", "linux", "--data-dir", data});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(firstLine(r.out), "dry-run uninstall target: " + m.unitPath());

  r = run(install(data));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(m.unitPath()));
  r = run({"daemon", "service", "uninstall", "--platform", "linux", "--data-dir", data});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(firstLine(r.out), "daemon service uninstalled: " + m.unitPath());
  EXPECT_FALSE(exists(m.unitPath()));
  // An empty listing catches more than a stray unit file: a configuration directory created on the
  // way would fail this too.
  EXPECT_TRUE(entries(other).empty()) << ::testing::PrintToString(entries(other));
}

// Each row breaks the manager in one way, either by making a verb fail or by changing how the unit
// behaves once started, and expects the install to undo what it had done. "Previous service
// restored" here means a return to having no service, as each machine starts without one.
TEST(ServiceLifecycleTest, EachFailureOfTheUserManagerLeavesNoUnitBehind) {
  struct Case {
    std::string name;
    // "*" stands for all verbs of the manager. An empty failing_verb means that no verb fails, and
    // an empty behaviour leaves the start as it normally is.
    std::string failing_verb, failure, behaviour;
    int status;
    std::string err;
  } cases[] = {
      {"cannot connect to the bus", "*", fakes::kBusFailure, "", 1,
       "daemon service failed: inspect systemd user unit: Failed to connect to bus: No medium "
       "found\n"},
      {"unit not found is an empty state", "show", fakes::kUnitNotFound, "", 0, ""},
      {"start fails", "start", fakes::kStartJobFailed, "", 1,
       "daemon service failed: start updated daemon: start systemd user unit: " +
           std::string(fakes::kStartJobFailed) + "; previous service restored\n"},
      {"never active", "", "", fakes::kNeverActive, 1,
       "daemon service failed: verify installed daemon: systemd user unit did not reach running "
       "state: "
       "active=inactive sub=dead pid=0; previous service restored\n"},
      {"activating forever", "", "", fakes::kActivatingForever, 1,
       "daemon service failed: verify installed daemon: systemd user unit did not reach running "
       "state: "
       "active=activating sub=start pid=0; previous service restored\n"},
      {"exits with a status", "", "", "exit:4", 1,
       "daemon service failed: verify installed daemon: systemd user unit failed with status 4; "
       "previous service "
       "restored\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each row, so that neither the injected failure nor the remains of an
    // install carry over to the next.
    ServiceMachine m;
    m.change([&](fakes::FakeSystemctlState& s) {
      // Without the guard, the rows that only change the start behaviour would enter a failure
      // under an empty verb.
      if (!c.failing_verb.empty()) s.Failures[c.failing_verb] = c.failure;
      // A unit unknown to the manager is unknown only until it is installed.
      if (c.failure == fakes::kUnitNotFound) s.FailTimes[c.failing_verb] = 1;
      s.StartBehaviour = c.behaviour;
    });
    Result r = m.run(install(m.path("data")));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Only the "unit not found" row succeeds. Its unit is meant to stay, so the checks for
    // leftovers are passed over.
    if (c.status == 0) {
      EXPECT_TRUE(exists(m.unitPath()));
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(m.unitPath())) << "half-installed unit";
    fakes::FakeSystemctlState s = m.state();
    EXPECT_FALSE(s.Enabled);
    EXPECT_NE(s.ActiveState, "active");
    EXPECT_FALSE(alive(s.MainPID));
  }

  // Starting a service that was never installed fails with a hint to install it, on a manager that
  // has no failure set.
  ServiceMachine m;
  Result r = m.run({"daemon", "service", "start", "--data-dir", m.path("data")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "daemon service failed: systemd user unit is not installed; run daemon service install\n");
}

TEST(ServiceLifecycleTest, HostilePathsReachTheServiceUnchanged) {
  ServiceMachine m;
  // A quote, blanks, "%", "$" and a backslash in the data directory; the
  // executable (which systemd takes without quotes or backslashes) under
  // blanks, "%" and "$".
  const std::string data = m.path("data o'neil 50% $USER ${HOME} back\\slash");
  // The odd characters are in the directory, so the executable's own name stays strovia.
  const std::string binary = m.path("my bin 100% $HOME/strovia");
  ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(binary)).has_value());
  // A link is enough to run the real binary under the odd path.
  ASSERT_EQ(::symlink(kBinary.c_str(), binary.c_str()), 0);

  Result r = m.run(install(data, binary));
  ASSERT_EQ(r.status, 0) << r.err;
  fakes::FakeSystemctlState s = m.state();
  EXPECT_TRUE(s.LastProblems.empty()) << ::testing::PrintToString(s.LastProblems);
  // Guards the two indexes below. The command is laid out as in the lifecycle test: 0 the binary,
  // 1 to 3 "daemon service run", 4 "--data-dir" and 5 its value.
  ASSERT_GE(s.LastExecStart.size(), 6u);
  EXPECT_EQ(s.LastExecStart[0], binary);
  EXPECT_EQ(s.LastExecStart[5], data);
  // A correct command line is only half of it. The daemon's own log line shows which directory it
  // really opened.
  ASSERT_TRUE(eventually([&] {
    return read(data + "/log/daemon.out.log").find("daemon watching") != std::string::npos;
  }));
  EXPECT_THAT(read(data + "/log/daemon.out.log"),
              HasSubstr(" data_dir=" + data + " raw_preservation=disabled\n"));

  // The same path has to survive the way out too: the deletion must find and remove exactly this
  // directory.
  r = m.run({"daemon", "service", "uninstall", "--platform", "linux", "--data-dir", data,
             "--delete-archive", "--confirm-delete-archive", kConfirm});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(data));
}

TEST(ServiceRunTest, LogsRotateAtTheirBounds) {
  ServiceMachine m;
  const std::string data = m.path("data");
  // One byte below the smallest bound accepted. This and the 21 generations after it are refused
  // as usage errors, before the data directory is created.
  Result r = m.run({"daemon", "service", "run", "--data-dir", data, "--max-log-bytes", "1023"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "daemon service failed: --max-log-bytes must be at least 1024\n");
  r = m.run({"daemon", "service", "run", "--data-dir", data, "--log-generations", "21"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(exists(data));

  // What an earlier run with larger bounds left.
  const std::string log = data + "/log/daemon.out.log", err_log = data + "/log/daemon.err.log";
  ASSERT_TRUE(base::MkdirAll(data + "/log").has_value());
  // 1976 + 1024 = 3000 bytes, well over the bound of 1024 used below. Distinct letters for the old
  // and the new part show which end is kept when the file is cut down.
  ASSERT_TRUE(
      base::WriteFile(err_log, std::string(1976, 'o') + std::string(1024, 'n'), 0644).has_value());
  // Generation 7 lies beyond the 2 that the run keeps and must be removed, while the ".x" file
  // below has no generation number and must be left alone.
  ASSERT_TRUE(base::WriteFile(log + ".7", "stale generation").has_value());
  ASSERT_TRUE(base::WriteFile(log + ".x", "not a generation").has_value());

  // The smallest bound and a poll every 10ms fill the log quickly, so that two rotations happen
  // within the wait.
  Process run({"daemon", "service", "run", "--data-dir", data, "--max-log-bytes", "1024",
               "--log-generations", "2", "--poll-interval", "10ms"},
              m.env());
  // The file ".2" appears only with the second rotation. The outcome is kept instead of asserted
  // here, so that the daemon is stopped and waited for before a failed assertion can leave the
  // test.
  const bool rotated = eventually([&] { return exists(log + ".2"); });
  run.Signal(SIGTERM);
  Result ended = run.Wait();
  ASSERT_TRUE(rotated) << read(log);
  EXPECT_EQ(ended.status, 0) << ended.err;
  // What the service run would print goes to its log files, so nothing arrives on its standard
  // output.
  EXPECT_EQ(ended.out, "");

  EXPECT_EQ(entries(data + "/log"),
            (std::set<std::string>{"daemon.out.log", "daemon.out.log.1", "daemon.out.log.2",
                                   "daemon.out.log.x", "daemon.err.log"}));
  // The error log was written above with mode 0644, so finding 0600 shows that the run also
  // tightens files it did not create.
  for (const std::string& file : {log, log + ".1", log + ".2", err_log}) {
    SCOPED_TRACE(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1024);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Rotated files are filled to the last byte, so a line may be split between two of them.
  EXPECT_EQ(read(log + ".1").size(), 1024u) << "a generation is a full file";
  EXPECT_EQ(read(err_log), std::string(1024, 'n')) << "the newest bytes are kept";
  // Joined from the oldest to the newest, so that a line cut by a rotation is whole again.
  EXPECT_THAT(read(log + ".2") + read(log + ".1") + read(log),
              HasSubstr("\ncapture scanned=0 imported=0"));
}

// ---- archive deletion ----

std::vector<std::string> deleteArchive(const std::string& data_dir) {
  return {"daemon",
          "service",
          "uninstall",
          "--platform",
          "linux",
          "--data-dir",
          data_dir,
          "--delete-archive",
          "--confirm-delete-archive",
          kConfirm};
}

TEST(ArchiveDeletionTest, RefusedWithoutTheWordOrForAnUnsafeDirectory) {
  ServiceMachine m;
  const std::string data = m.path("data");
  // Makes an archive with one pass of the daemon and no service, which is what lets the test
  // demand at the end that the manager was never called.
  ASSERT_EQ(m.run({"daemon", "start", "--once", "--data-dir", data}).status, 0);
  ASSERT_TRUE(base::MkdirAll(m.path("notes")).has_value());
  ASSERT_TRUE(base::WriteFile(m.path("notes/todo.txt"), "keep").has_value());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--data-dir", data, "--delete-archive"},
       2,
       "daemon service failed: archive deletion requires --confirm-delete-archive "
       "DELETE-LOCAL-ARCHIVE\n"},
      {{"--data-dir", data, "--delete-archive", "--confirm-delete-archive", "delete-local-archive"},
       2,
       "daemon service failed: archive deletion requires --confirm-delete-archive "
       "DELETE-LOCAL-ARCHIVE\n"},
      {{"--data-dir", m.home(), "--delete-archive", "--confirm-delete-archive", kConfirm},
       1,
       "daemon service failed: refuse archive deletion: data directory resolves to the home "
       "directory\n"},
      {{"--data-dir", m.path("notes"), "--delete-archive", "--confirm-delete-archive", kConfirm},
       1,
       "daemon service failed: refuse archive deletion: directory has no Strovia archive marker or "
       "regular "
       "strovia.db\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"daemon", "service", "uninstall", "--platform", "linux"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = m.run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(exists(data + "/strovia.db"));
  EXPECT_EQ(read(m.path("notes/todo.txt")), "keep");
  EXPECT_TRUE(m.state().Calls.empty()) << "refused before the service was touched";
}

// Runs strovia with `outside` bind-mounted at `mount_point` in a mount
// namespace of its own, which goes away with it. Nullopt, with the reason in
// `why`, where this machine does not let the test mount.
std::optional<Result> runWithBindMount(const ServiceMachine& m, const std::string& outside,
                                       const std::string& mount_point,
                                       const std::vector<std::string>& args, std::string& why) {
  const std::string unshare = "/usr/bin/unshare";
  if (::access(unshare.c_str(), X_OK) != 0) {
    why = "no " + unshare;
    return std::nullopt;
  }
  // A trial mount in a namespace of its own, so that a machine that forbids mounting is told apart
  // from a failure of strovia. In "sh -c" the word after the script becomes $0, which makes
  // outside $1 and mount_point $2.
  Result probe =
      RunProgram(unshare,
                 {"-m", "--propagation", "private", "sh", "-c",
                  "mount --bind \"$1\" \"$2\" && umount \"$2\"", "sh", outside, mount_point},
                 m.env());
  if (probe.status != 0) {
    why = "cannot bind-mount in a private mount namespace: " + probe.err;
    return std::nullopt;
  }
  // Private propagation keeps the mount from spreading back to the host's namespace. After the
  // mount, "shift 2" drops the two paths and exec replaces the shell with what remains, the binary
  // and its arguments, so the status and output are strovia's own; 99 marks a mount that failed
  // after all.
  std::vector<std::string> command = {
      "-m",        "--propagation",
      "private",   "sh",
      "-c",        "mount --bind \"$1\" \"$2\" || exit 99; shift 2; exec \"$@\"",
      "sh",        outside,
      mount_point, kBinary};
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram(unshare, command, m.env());
}

TEST(ArchiveDeletionTest, NeverAHomeAnotherMountOrFilesStroviaDidNotWrite) {
  ServiceMachine m;
  // Someone's files that must survive every case.
  ASSERT_TRUE(base::WriteFile(m.home() + "/notes.txt", "keep").has_value());
  ASSERT_TRUE(base::MkdirAll(m.path("outside")).has_value());
  ASSERT_TRUE(base::WriteFile(m.path("outside/keep.txt"), "keep").has_value());
  // An archive of the daemon's making: whatever it writes at the top is
  // Strovia's own.
  auto archive = [&](const std::string& dir) {
    // A fatal assertion in a lambda leaves only the lambda, which must return void for it to
    // compile.
    ASSERT_EQ(m.run({"daemon", "start", "--once", "--data-dir", dir}).status, 0);
    ASSERT_TRUE(exists(dir + "/strovia.db"));
  };

  {
    SCOPED_TRACE("HOME is not the account's home; the data directory is the account's home");
    // With a genuine archive in the home, the refusal cannot come from a missing strovia.db; it
    // has to come from the directory being the home. This archive stays and is checked again at
    // the end.
    archive(m.home());
    Env env = m.env();
    // HOME no longer names the directory to be deleted, so a check that relied on HOME alone would
    // let this through.
    env.Set("HOME", m.path("elsewhere"));
    ASSERT_TRUE(base::MkdirAll(m.path("elsewhere")).has_value());
    Result r = RunStrovia(deleteArchive(m.home()), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "daemon service failed: refuse archive deletion: data directory is or contains the home "
        "directory " +
            m.home() + "\n");
  }
  {
    SCOPED_TRACE("the data directory is a parent of HOME");
    const std::string parent = base::filepath::Dir(m.home());
    // An empty regular strovia.db is enough to get past the marker check, so that the refusal
    // tested is the one about containing the home.
    ASSERT_TRUE(base::WriteFile(parent + "/strovia.db", "").has_value());
    Result r = m.run(deleteArchive(parent));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "daemon service failed: refuse archive deletion: data directory is or contains the home "
        "directory " +
            m.home() + "\n");
    ASSERT_TRUE(base::Remove(parent + "/strovia.db").has_value());
  }
  const std::string data = m.path("data");
  // The archive that the remaining cases share, and that the last step deletes for real.
  archive(data);
  {
    SCOPED_TRACE("files Strovia does not write");
    ASSERT_TRUE(base::WriteFile(data + "/thesis.pdf", "keep").has_value());
    ASSERT_TRUE(base::MkdirAll(data + "/photos").has_value());
    Result r = m.run(deleteArchive(data));
    EXPECT_EQ(r.status, 1);
    // The names come out sorted, "photos" before "thesis.pdf", although they were created the
    // other way round; an empty directory counts as a foreign entry too.
    EXPECT_EQ(
        r.err,
        "daemon service failed: refuse archive deletion: data directory holds entries Strovia does "
        "not write: \"photos\", \"thesis.pdf\"\n");
    EXPECT_EQ(read(data + "/thesis.pdf"), "keep");
    // Both entries must go again, or the later cases would be refused because of them.
    ASSERT_TRUE(base::Remove(data + "/thesis.pdf").has_value());
    ASSERT_TRUE(base::Remove(data + "/photos").has_value());
  }
  {
    SCOPED_TRACE("a bind mount inside the archive");
    // The mount point has to exist before the bind mount. It lies below blobs and is left in
    // place, and the deletion at the end succeeds with it there.
    ASSERT_TRUE(base::MkdirAll(data + "/blobs/shared").has_value());
    std::string why;
    std::optional<Result> r =
        runWithBindMount(m, m.path("outside"), data + "/blobs/shared", deleteArchive(data), why);
    // Where mounting is not possible only this case is left out, with a note in the output; the
    // checks after it still run.
    if (!r) {
      std::cout << "[  SKIPPED ] bind mount case: " << why << "\n";
    } else {
      EXPECT_EQ(r->status, 1);
      EXPECT_EQ(
          r->err,
          "daemon service failed: refuse archive deletion: data directory spans mount point \"" +
              data + "/blobs/shared\"\n");
    }
  }

  EXPECT_TRUE(m.state().Calls.empty()) << "refused before the service was touched";
  // One file or archive for each case above: a refusal must not have removed part of what it
  // refused to delete.
  EXPECT_EQ(read(m.home() + "/notes.txt"), "keep");
  EXPECT_TRUE(exists(m.home() + "/strovia.db"));
  EXPECT_EQ(read(m.path("outside/keep.txt")), "keep");
  EXPECT_TRUE(exists(data + "/strovia.db"));

  // Once it holds only what Strovia wrote, the same archive goes.
  Result r = m.run(deleteArchive(data));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(data));
  EXPECT_EQ(read(m.path("outside/keep.txt")), "keep");
}

TEST(ArchiveDeletionTest, CompletedWithNothingLeft) {
  ServiceMachine m;
  // A parent directory of its own, so that listing it afterwards shows whatever the deletion
  // leaves beside the archive.
  const std::string parent = m.path("archives");
  const std::string data = parent + "/data";
  ASSERT_EQ(m.run(install(data)).status, 0);
  // Read before the deletion, because the manager may no longer hold this pid once the service has
  // been stopped.
  const int64_t pid = m.state().MainPID;
  // The service creates the archive after install has returned, and a directory without a marker
  // or strovia.db would be refused.
  ASSERT_TRUE(eventually([&] { return exists(data + "/strovia.db"); }));

  Result r = m.run(deleteArchive(data));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service uninstalled: " + m.unitPath() +
                       "\nlocal archive deleted after explicit confirmation: " + data + "\n");
  EXPECT_FALSE(alive(pid)) << "capture was stopped first";
  EXPECT_FALSE(exists(m.unitPath()));
  // The lock file lies beside the data directory and not in it, so it outlasts the deletion and is
  // the one thing that remains.
  EXPECT_EQ(entries(parent), (std::set<std::string>{"data.lifecycle.lock"}));
}

// The deletion goes through three steps: it writes a tombstone, moves the directory to a
// quarantine name, then removes it. Each row kills the process after one of them; the directory is
// then still live, only in quarantine, or gone from both places, with the tombstone present in all
// three.
TEST(ArchiveDeletionTest, ACrashBetweenStepsIsRecoveredOnTheNextStart) {
  struct Case {
    std::string point;
    bool live_dir_left, quarantine_left;
  } cases[] = {
      {"archive_delete.after_tombstone", true, false},
      {"archive_delete.after_quarantine", false, true},
      {"archive_delete.after_removal", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ServiceMachine m;
    const std::string data = m.path("data");
    ASSERT_EQ(m.run({"daemon", "start", "--once", "--data-dir", data}).status, 0);

    // A copy of the environment, so that only this deletion stops at the crash point and the
    // commands run later do not.
    Env crashing = m.env();
    crashing.Set("STROVIA_TEST_CRASH_POINT", c.point)
        .Set("STROVIA_TEST_CRASH_DIR", m.path("crash"));
    {
      Process deleting(deleteArchive(data), crashing);
      // The file crash/ready tells that the deletion has reached the chosen point; killing it
      // earlier would test some other state.
      ASSERT_TRUE(eventually([&] { return exists(m.path("crash/ready")); }))
          << "never reached " << c.point;
      // SIGKILL cannot be caught, so the process has no chance to tidy up, and Wait makes sure it
      // has ended before its remains are examined.
      deleting.Signal(SIGKILL);
      deleting.Wait();
    }
    const std::string ready = read(m.path("crash/ready"));
    // Cuts out what lies between "pid=" and the end of that line. For "pid=123\n" the start is 0 +
    // 4 and the length 7 - 0 - 4 = 3, which gives "123".
    const std::string pid = ready.substr(
        ready.find("pid=") + 4, ready.find('\n', ready.find("pid=")) - ready.find("pid=") - 4);
    // The quarantine name carries the pid of the process that was deleting, so it can be known
    // only after that process has run: with pid 123 it ends in ".deleting-123".
    const std::string quarantine = data + ".deleting-" + pid;
    // The tombstone names the quarantine path from the first step on, even while nothing has been
    // moved there yet.
    EXPECT_EQ(read(data + ".deletion-pending"), quarantine + "\n");
    EXPECT_EQ(exists(data), c.live_dir_left);
    EXPECT_EQ(exists(quarantine), c.quarantine_left);

    // Nothing opens, reinstalls or deletes the archive again until the user resolves it.
    const std::string recovery = "archive deletion requires recovery at " + quarantine;
    Result r = m.run({"daemon", "service", "start", "--data-dir", data});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "daemon service failed: " + recovery + "\n");
    r = m.run({"daemon", "start", "--once", "--data-dir", data});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "daemon failed: " + recovery + "\n");
    r = m.run(install(data));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "daemon service failed: validate data directory ownership: " + recovery +
                         "; resolve it before reinstalling\n");
    // A second deletion still gets as far as removing the service, then stops at the tombstone and
    // does not start over with a new quarantine.
    r = m.run(deleteArchive(data));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "daemon service failed: service removed but archive deletion failed: archive "
              "deletion already "
              "pending at " +
                  quarantine + "\n");
    // The four refused commands must leave the directories just as the crash did.
    EXPECT_EQ(exists(data), c.live_dir_left);
    EXPECT_EQ(exists(quarantine), c.quarantine_left);
  }
}

}  // namespace
}  // namespace strovia::e2e
