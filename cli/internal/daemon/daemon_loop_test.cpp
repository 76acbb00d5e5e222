/*
 * Tests the capture daemon from its source configuration down to a single pass. The start tests
 * run the whole command in process through `start`, with the wait between passes and the cloud
 * work replaced by hooks on `DaemonRuntime`, then judge the exit status, the captured output and
 * the health row. The pass tests skip the command and feed hand-made capture summaries to a
 * `DaemonPass`, some with a fake clock so that schedules can be stepped exactly. `readHealth`
 * opens the archive again, so it sees what a pass really stored. Several tests make successive
 * runs on one data directory, and there the order of the steps matters.
 */
#include "cli/internal/daemon/daemon_loop.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/daemon/doctor_lines.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/machine/identity.h"
#include "core/store/layout/integrity.h"
#include "core/store/layout/integrity_testing.h"
#include "core/store/tables/daemon_health.h"
#include "tests/support/clock.h"
#include "tests/support/command.h"

namespace strovia::daemon {
namespace {

using clibase::testing::TempDir;
using ::testing::HasSubstr;

TEST(FormatByteSize, Table) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // its 1023.999 prints as "1024.0KiB". An exact half goes to the even digit, as 1280 / 1024 =
  // 1.25 gives "1.2KiB". Negative sizes are not scaled, whatever their magnitude.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0B"},
      {1023, "1023B"},
      {-5000, "-5000B"},
      {1024, "1.0KiB"},
      {1280, "1.2KiB"},
      {1536, "1.5KiB"},
      {1048575, "1024.0KiB"},
      {1048576, "1.0MiB"},
      {3LL << 30, "3.0GiB"},
      {1LL << 60, "1.0EiB"},
  };
  // The byte count is streamed into the message because the loop would otherwise not tell which
  // row failed.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatByteSize(bytes), want) << bytes;
}

// Checks with EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so
// work only in void functions. A failed write therefore marks the test failed but lets it run on.
std::string writeSources(const TempDir& dir, const std::string& json) {
  const std::string path = dir / "sources.json";
  EXPECT_TRUE(base::WriteFile(path, json).has_value());
  return path;
}

// A blank ID, "machine_unconfigured" and "local" all count as placeholders and become the data
// directory's own machine ID; any real name, here "laptop-2", must survive as written.
TEST(DaemonSourceConfigs, FileEntriesWithPlaceholderMachineIDsReplaced) {
  TempDir data;
  TempDir roots;
  ASSERT_TRUE(base::MkdirAll(roots / "a").has_value());
  ASSERT_TRUE(base::MkdirAll(roots / "b").has_value());
  ASSERT_TRUE(base::MkdirAll(roots / "c").has_value());
  ASSERT_TRUE(base::MkdirAll(roots / "d").has_value());
  // No "e": a root that vanished stays configured, for every pass to report
  // while the others are captured.
  writeSources(data, R"({"sources":[
    {"source_type":"codex","root_path":")" +
                         roots / "a" + R"(","machine_id":" "},
    {"source_type":"pi","root_path":")" +
                         roots / "b" + R"(","enabled":false},
    {"source_type":"cline","root_path":")" +
                         roots / "c" + R"(","machine_id":"machine_unconfigured"},
    {"source_type":"cursor","root_path":")" +
                         roots / "d" + R"(","machine_id":"laptop-2"},
    {"source_type":"hermes","root_path":")" +
                         roots / "e" + R"(","machine_id":"local"}]})");
  // Both directory values are empty and no flag counts as set, so the file decides alone.
  auto got = daemonSourceConfigs(data.path(), "", "", false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Read after the configs were built: the two agree only if the ID handed to the sources was also
  // kept in the data directory, not made afresh on each call.
  const std::string id = machine::LoadOrCreate(data.path()).value().ID;
  EXPECT_EQ(got->Origin, "sources.json");
  ASSERT_EQ(got->Configs.size(), 4u);  // the disabled entry is left out
  EXPECT_EQ(got->Configs[0].Root, roots / "a");
  EXPECT_EQ(got->Configs[0].MachineID, id);
  // Dropping the disabled "pi" entry moves the later ones up: index 1 is "cline", 2 is "cursor"
  // and 3 is "hermes".
  EXPECT_EQ(got->Configs[1].MachineID, id);
  EXPECT_EQ(got->Configs[2].MachineID, "laptop-2");
  EXPECT_EQ(got->Configs[3].MachineID, id);
  EXPECT_EQ(got->Configs[3].Root, roots / "e");
}

// A directory flag takes the place of the agent's own root in the home; the
// roots of its profile directories are captured still.
TEST(DaemonSourceConfigs, DefaultsWithDirectoryFlagsApplied) {
  TempDir data;
  TempDir home;
  // Must stay in scope for the whole test, because the default roots and the "~" in a flag value
  // are resolved against HOME during each call below.
  clibase::testing::ScopedEnv env("HOME", home.path());
  ASSERT_TRUE(base::MkdirAll(home / ".codex/sessions").has_value());
  ASSERT_TRUE(base::MkdirAll(home / ".claude/projects").has_value());
  ASSERT_TRUE(base::MkdirAll(home / ".codex-profiles/work/sessions").has_value());
  ASSERT_TRUE(base::MkdirAll(home / ".claude-profiles/work/projects").has_value());
  ASSERT_TRUE(base::MkdirAll(home / ".claude-profiles/play/projects").has_value());
  // An empty list is still a configuration: while the file is there and no flag is set, the daemon
  // gets no sources at all rather than the defaults.
  writeSources(data, R"({"sources":[]})");
  const std::string codex_profile = home / ".codex-profiles/work/sessions";
  // Expected in every defaults case although the directory is never created here, and also when
  // the sessions root is replaced by a flag.
  const std::string codex_memories = home / ".codex/memories";
  // The order counts: the hint check at the end takes index 1 to be the "work" profile.
  const std::vector<std::string> claude_profiles = {home / ".claude-profiles/play/projects",
                                                    home / ".claude-profiles/work/projects"};

  struct Case {
    const char* name;
    bool from_file;  // sources.json present and no flag set
    // The values handed in for the two directory flags. They are filled in even where the file
    // should win, to show that a value alone does not override it.
    std::string codex, claude;
    // Whether the user gave a flag, kept apart from the values because a flag's default also
    // arrives as a value.
    bool flag_set;
    // The wanted roots are left empty for the case the file wins, where they are not looked at.
    std::string want_codex, want_claude, want_origin;
  };
  const std::vector<Case> cases = {
      {"file wins without flags", true, "/x/codex", "/x/claude", false, "", "", "sources.json"},
      {"a flag ignores the file", true, "/x/codex", "/x/claude", true, "/x/codex", "/x/claude",
       "flags/defaults"},
      {"no file: the home's own roots replaced", false, "/y/codex", "~/cc", false, "/y/codex",
       home / "cc", "flags/defaults"},
      {"the flags' defaults replace a root by itself", false, home / ".codex/sessions",
       home / ".claude/projects", false, home / ".codex/sessions", home / ".claude/projects",
       "flags/defaults"},
      {"blank values replace nothing", false, "", "", false, home / ".codex/sessions",
       home / ".claude/projects", "flags/defaults"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The removal lasts for all later cases, so the ones that need the file must come first in the
    // table. The result is dropped because from the second such case on the file is already gone.
    if (!c.from_file) (void)base::Remove(data / "sources.json");
    auto got = daemonSourceConfigs(data.path(), c.codex, c.claude, c.flag_set);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Origin, c.want_origin);
    // With the file in charge there are no roots to compare, so the checks below would fail for
    // want of defaults.
    if (c.want_origin == "sources.json") {
      EXPECT_TRUE(got->Configs.empty());
      continue;
    }
    std::vector<std::string> codex, claude;
    // Account hint by root. Looking up a root that was not returned gives an empty string, so the
    // hint checks below fail for a missing root too.
    std::map<std::string, std::string> hints;
    for (const auto& sc : got->Configs) {
      EXPECT_THAT(sc.MachineID, ::testing::StartsWith("machine_"));
      EXPECT_NE(sc.MachineID, "machine_unconfigured");
      if (sc.SourceType == "codex") codex.push_back(sc.Root);
      if (sc.SourceType == "claude_code") claude.push_back(sc.Root);
      hints[sc.Root] = sc.AccountHint;
    }
    EXPECT_THAT(codex,
                ::testing::UnorderedElementsAre(c.want_codex, codex_memories, codex_profile));
    EXPECT_THAT(claude, ::testing::UnorderedElementsAre(c.want_claude, claude_profiles[0],
                                                        claude_profiles[1]));
    // The agent's main root is hinted "local" even when a flag moved it, while a profile's root
    // takes the name of its profile directory.
    EXPECT_EQ(hints[c.want_claude], "local");
    EXPECT_EQ(hints[claude_profiles[1]], "work");
    EXPECT_EQ(hints[codex_profile], "work");
  }
}

// The message must carry the entry's position, counted from 0, so that a user can find the bad
// entry in a longer list.
TEST(DaemonSourceConfigs, BadSourcesFileFails) {
  TempDir data;
  writeSources(data, R"({"sources":[{"source_type":"nope","root_path":"/tmp"}]})");
  auto got = daemonSourceConfigs(data.path(), "", "", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("sources config source 0: "));
}

// Three phases on one directory: the file appears while waiting, it is there already, and a
// pending deletion overrides it.
TEST(WaitForSourceConfirmation, PresentAbsentAndPendingDeletion) {
  TempDir parent;
  const std::string data = parent / "data";
  ASSERT_TRUE(base::MkdirAll(data).has_value());

  std::ostringstream out;
  int sleeps = 0;
  // Stands in for the real sleep, so the test takes no time. The file appears during the third
  // sleep, which means the wait has to look again after each one and can end only then.
  auto sleep = [&](base::Duration d) {
    EXPECT_EQ(d, 500 * base::kMillisecond);
    if (++sleeps == 3) {
      EXPECT_TRUE(base::WriteFile(data + "/sources.json", "{}").has_value());
    }
  };
  ASSERT_TRUE(waitForSourceConfirmationFile(data, out, sleep).has_value());
  EXPECT_EQ(sleeps, 3);
  // Three polls, but one line: the notice is printed once per wait, not once per poll.
  EXPECT_EQ(out.str(),
            "daemon waiting for Desktop source confirmation: " + data + "/sources.json\n");

  out.str("");
  ASSERT_TRUE(waitForSourceConfirmationFile(data, out, sleep).has_value());
  EXPECT_EQ(out.str(), "");  // already confirmed: silent

  // The marker sits beside the data directory and names where the archive was moved to. It must
  // win although sources.json still exists, and its trailing newline must not reach the error
  // message.
  ASSERT_TRUE(base::WriteFile(data + ".deletion-pending", data + ".deleting-7\n").has_value());
  auto st = waitForSourceConfirmationFile(data, out, sleep);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "archive deletion requires recovery at " + data + ".deleting-7");
}

// Opens a store of its own, so the row is read back from the archive rather than from the state of
// a pass. On a failed read it records the failure and returns an empty row, so the caller's checks
// fail as well.
sqlite::DaemonHealth readHealth(const std::string& data_dir) {
  auto archive = lifecycle::openCLIStore(data_dir);
  EXPECT_TRUE(archive.has_value());
  auto got = sqlite::GetDaemonHealth(archive->store());
  EXPECT_TRUE(got.has_value()) << got.error().message();
  return got.value_or(sqlite::DaemonHealth{});
}

using StartRun = testsupport::Captured;

// Runs the start command inside the test process and returns its exit status with both streams.
// The default runtime leaves every hook as the daemon itself would have it.
StartRun start(const std::vector<std::string>& args, const DaemonRuntime& rt = {}) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return runDaemonStartWith(args, out, err, rt); });
}

TEST(DaemonStart, OnceRecordsHealthAndExitStatus) {
  TempDir data;
  TempDir src;
  // A Codex source holding one transcript that is not JSON fails as one file.
  ASSERT_TRUE(base::MkdirAll(src / "2026/01/02").has_value());
  // The first run has no sources, so `src` comes into play only once the file is rewritten below.
  writeSources(data, R"({"sources":[]})");

  StartRun ok = start({"--once", "--data-dir", data.path()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "capture scanned=0 imported=0 skipped=0 failed=0\n");
  EXPECT_THAT(ok.out, ::testing::Not(HasSubstr("daemon watching")));
  sqlite::DaemonHealth h = readHealth(data.path());
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.LastError, "");

  ASSERT_TRUE(
      base::WriteFile(src / "2026/01/02/rollout-2026-01-02T00-00-00-x.jsonl", "not json\n{{{\n")
          .has_value());
  writeSources(data,
               R"({"sources":[{"source_type":"codex","root_path":")" + src.path() + R"("}]})");
  // A transcript no parser takes is quarantined, not failed: the pass goes
  // on, the row stays "ok" and carries the count.
  StartRun bad = start({"--once", "--data-dir", data.path()});
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_THAT(bad.out, HasSubstr("failed=0 quarantined=1\n"));
  EXPECT_THAT(bad.err, HasSubstr("capture quarantined: codex " + src.path()));
  h = readHealth(data.path());
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.LastFailed, 0);
  EXPECT_EQ(h.LastError, "");
  // Metadata values are strings, so the count is compared as text.
  EXPECT_EQ(h.Metadata[std::string(kQuarantinedMetadataKey)], "1");

  // An entry that cannot even be read (a link that loops back on itself)
  // fails the pass as much as a file that fails to import: the status says
  // what the summary line and the health row say.
  ASSERT_TRUE(base::Remove(src / "2026/01/02/rollout-2026-01-02T00-00-00-x.jsonl").has_value());
  // The name keeps the form of a rollout file, so the scan picks the link up and then fails to
  // resolve it. The broken transcript was removed first, which leaves exactly one failure to
  // count.
  const std::string loop = src / "2026/01/02/rollout-2026-01-02T00-00-00-loop.jsonl";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  StartRun looped = start({"--once", "--data-dir", data.path()});
  EXPECT_EQ(looped.status, 1) << looped.out << looped.err;
  EXPECT_THAT(looped.out, HasSubstr("failed=1"));
  EXPECT_THAT(looped.err, HasSubstr("capture failed: codex " + loop));
  h = readHealth(data.path());
  EXPECT_EQ(h.Status, "error");
  EXPECT_EQ(h.LastFailed, 1);
}

TEST(DaemonStart, UsageAndLockErrors) {
  // Asking for help ends with status 2 and writes to standard error, leaving standard output empty
  // for callers that read it.
  StartRun help = start({"-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_THAT(help.err, HasSubstr("-poll-interval"));
  EXPECT_EQ(help.out, "");

  TempDir data;
  writeSources(data, R"({"sources":[]})");
  // The test holds the lock itself, so the conflict shows without a second process. It has to be
  // released before the shared lock below can be had.
  auto held = lifecycle::acquireLifecycleFileLock(data.path(), lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, /*exclusive=*/true);
  ASSERT_TRUE(held.has_value());
  StartRun locked = start({"--once", "--data-dir", data.path()});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "daemon failed: archive is in use by another Strovia process\n");
  held->Unlock();

  // A shared holder (another daemon, the local API) does not stop a start.
  auto shared = lifecycle::tryAcquireArchiveLifecycleLock(data.path());
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(start({"--once", "--data-dir", data.path()}).status, 0);
}

// The help text shows the resolved defaults, so they must be worked out from HOME at run time, not
// fixed in advance.
TEST(DaemonStart, DirectoryFlagsDefaultToEachAgentsOwnRootUnderHome) {
  TempDir home;
  clibase::testing::ScopedEnv env("HOME", home.path());
  StartRun help = start({"-h"});
  EXPECT_THAT(help.err,
              HasSubstr("Codex sessions directory (default \"" + home / ".codex/sessions" + "\")"));
  EXPECT_THAT(help.err, HasSubstr("Claude Code projects directory (default \"" +
                                  home / ".claude/projects" + "\")"));
}

TEST(DaemonStart, LoopRunsPassesUntilCancelled) {
  TempDir data;
  writeSources(data, R"({"sources":[]})");
  int waits = 0;
  std::vector<base::Duration> intervals;
  DaemonRuntime rt;
  // Without signal handling, the `Wait` hook is what ends the loop.
  rt.HandleSignals = false;
  rt.CloudGrace = base::kMinute;  // each pass records its own round, however slow the machine
  // Called after each pass. The first call returns OK and lets another pass run; the second
  // cancels the context and returns its error, which the loop takes as a normal end. Two passes
  // and two waits result, with status 0.
  rt.Wait = [&](const base::Context& ctx, base::Duration d) -> base::Status {
    intervals.push_back(d);
    if (++waits == 2) ctx.Cancel();
    return ctx.Err();
  };
  std::vector<std::string> calls;
  rt.CloudWork = [&](const DaemonSetup& setup) {
    EXPECT_NE(setup.Store, nullptr);
    DaemonCloudWork w;
    // The credentials returned here are the ones the heartbeat receives, which the recorded
    // "heartbeat tok" proves. Draining must therefore come first in every round.
    w.DrainUploads = [&](const base::Context&) {
      calls.push_back("drain");
      return PassCredentials{"https://cloud", "tok"};
    };
    w.ReportHeartbeat = [&](const base::Context&, const PassCredentials& c,
                            const capture::ReconcileSummary&) {
      calls.push_back("heartbeat " + c.Token);
      return std::string("sent");
    };
    w.UploadHealthMetadata = [] { return schema::StringMap{{"artifact_sync_state", "idle"}}; };
    w.UploadStatusLine = [] { return std::string("artifact backup: state=idle"); };
    return w;
  };
  // "1m30s" has to reach the `Wait` hook as 90 seconds.
  StartRun r = start({"--data-dir", data.path(), "--poll-interval", "1m30s"}, rt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "daemon watching sources=0 mode=sources.json data_dir=" + data.path() +
                " raw_preservation=disabled\n"
                "capture scanned=0 imported=0 skipped=0 failed=0\nartifact backup: state=idle\n"
                "capture scanned=0 imported=0 skipped=0 failed=0\nartifact backup: state=idle\n");
  EXPECT_EQ(intervals, (std::vector<base::Duration>{90 * base::kSecond, 90 * base::kSecond}));
  EXPECT_EQ(calls, (std::vector<std::string>{"drain", "heartbeat tok", "drain", "heartbeat tok"}));
  sqlite::DaemonHealth h = readHealth(data.path());
  EXPECT_EQ(h.Status, "ok");
  // The row joins two origins: the uploader's own metadata and, under "cloud_heartbeat", the text
  // that the heartbeat hook returned.
  EXPECT_EQ(h.Metadata,
            (schema::StringMap{{"artifact_sync_state", "idle"}, {"cloud_heartbeat", "sent"}}));
}

// A session header and one user message, each on its own line. The session ID is the same as the
// one in the file name under which the test stores it.
const char kLoopCodexTranscript[] =
    R"({"timestamp":"2026-03-02T09:00:01.000Z","type":"session_meta","payload":{"id":"0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2026-03-02T09:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}})"
    "\n"
    R"({"timestamp":"2026-03-02T09:00:05.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Add a cart total"}]}})"
    "\n";

// Each pass shows another state of the same file: none at first, then one imported, then one
// skipped as unchanged. That capture gets this far proves that the blocked round does not hold the
// loop.
TEST(DaemonStart, CaptureGoesOnWhileACloudRoundStalls) {
  TempDir data;
  TempDir src;
  writeSources(data,
               R"({"sources":[{"source_type":"codex","root_path":")" + src.path() + R"("}]})");
  int waits = 0;
  // Atomic because the round blocks while the loop goes on, so the count is raised on a thread
  // other than the loop's.
  std::atomic<int> drains{0};
  DaemonRuntime rt;
  rt.HandleSignals = false;
  // How long a pass waits for its round before it goes on without it; kept short, since here the
  // round cannot finish in time.
  rt.CloudGrace = 10 * base::kMillisecond;
  rt.Wait = [&](const base::Context& ctx, base::Duration) -> base::Status {
    ++waits;
    // Written while the first round still waits for the cloud.
    if (waits == 1) {
      EXPECT_TRUE(base::MkdirAll(src / "2026/03/02").has_value());
      EXPECT_TRUE(
          base::WriteFile(
              src / "2026/03/02/"
                    "rollout-2026-03-02T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
              kLoopCodexTranscript)
              .has_value());
    }
    // The third wait cancels the context, which also releases the blocked drain; otherwise the
    // start could not end its round and return.
    if (waits == 3) ctx.Cancel();
    return ctx.Err();
  };
  rt.CloudWork = [&](const DaemonSetup&) {
    DaemonCloudWork w;
    w.DrainUploads = [&](const base::Context& ctx) {
      ++drains;
      // A cloud that never answers: only the daemon's end stops the call.
      EXPECT_FALSE(ctx.Wait().has_value());
      return PassCredentials{};
    };
    // Printed only once a round has ended, so its absence from the output shows that none did.
    w.UploadStatusLine = [] { return std::string("artifact backup: state=idle"); };
    return w;
  };
  StartRun r = start({"--data-dir", data.path(), "--poll-interval", "1m"}, rt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("capture scanned=0 imported=0 skipped=0 failed=0\n"
                               "capture scanned=1 imported=1 skipped=0 failed=0\n"
                               "capture scanned=1 imported=0 skipped=1 failed=0\n"));
  EXPECT_EQ(drains.load(), 1) << "passes that come while a round runs start none";
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("artifact backup"))) << "no round ended";
  sqlite::DaemonHealth h = readHealth(data.path());
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.LastScanned, 1);
}

TEST(DaemonStart, OnceNamesTheUploadsThatFailedAndFails) {
  TempDir data;
  writeSources(data, R"({"sources":[]})");
  DaemonRuntime rt;
  // Captured by reference in the hook, so the entries added between the two starts are seen by the
  // second without a new runtime.
  std::vector<std::string> failed;
  rt.CloudWork = [&](const DaemonSetup&) {
    DaemonCloudWork w;
    w.UploadFailures = [&] { return failed; };
    return w;
  };
  StartRun ok = start({"--once", "--data-dir", data.path()}, rt);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");

  failed = {"codex /s/a.jsonl: direct_upload_unavailable", "pi /s/b.jsonl: quota_exceeded"};
  // The two results are kept apart: a failed upload makes the command exit with 1, but the health
  // row speaks for capture and stays "ok".
  StartRun r = start({"--once", "--data-dir", data.path()}, rt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "upload failed: codex /s/a.jsonl: direct_upload_unavailable\n"
            "upload failed: pi /s/b.jsonl: quota_exceeded\n");
  EXPECT_EQ(readHealth(data.path()).Status, "ok") << "capture itself went well";
}

TEST(DaemonStart, SigtermBetweenPassesEndsCleanlyAndRestoresHandlers) {
  TempDir data;
  writeSources(data, R"({"sources":[]})");
  // The handler in place before the start, compared at the end so that the daemon leaves none of
  // its own behind.
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  DaemonRuntime rt;  // real signal handling
  int waits = 0;
  bool cut_short = false;
  rt.Wait = [&](const base::Context& ctx, base::Duration) -> base::Status {
    ++waits;
    // The signal goes to this very process, so the daemon's handler must already be installed by
    // the first wait; under the default action SIGTERM would end the test program.
    EXPECT_EQ(::raise(SIGTERM), 0);
    // Ends as soon as the signal has cancelled the loop: a sleep that ran
    // its course returns OK.
    base::Status slept = ctx.Sleep(10 * base::kMinute);
    cut_short = !slept.has_value();
    return slept;
  };
  StartRun r = start({"--data-dir", data.path()}, rt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(cut_short) << "the signal did not end the wait between passes";
  EXPECT_EQ(readHealth(data.path()).Status, "ok");  // the last pass's row stays
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Time is moved by hand for the storage schedule, while the maintenance count depends on the
// number of passes alone.
TEST(DaemonPass, StorageScheduleAndMaintenanceEvery720Passes) {
  TempDir data;
  auto archive = lifecycle::openCLIStore(data.path());
  ASSERT_TRUE(archive.has_value());
  testsupport::FakeClock clock(base::Now());
  std::vector<base::Duration> optimized_at;
  const base::Time t0 = clock.Now();
  int64_t attempted = 0;
  int maintenance = 0;
  std::ostringstream out, err;
  DaemonCloudWork cloud;
  // Notes the time since the start at which each run took place, and reports the batch size that
  // the current step has set.
  cloud.OptimizeStorage = [&](const base::Context&, const PassCredentials&) {
    optimized_at.push_back(clock.Now().Sub(t0));
    return StorageOptimizationRun{.Attempted = attempted};
  };
  DaemonPass pass({.Store = &archive->store(),
                   .StartedAt = t0,
                   .Cloud = cloud,
                   .BlobMaintenance = [&] { ++maintenance; },
                   .Clock = &clock},
                  out, err);
  const base::Context ctx = base::Context::Background();
  capture::ReconcileSummary s;
  // Due at once, then 60 s after a pass, or 5 s after a full batch of 32.
  const std::vector<std::pair<base::Duration, int64_t>> steps = {{0, 0},
                                                                 {30 * base::kSecond, 0},
                                                                 {30 * base::kSecond, 32},
                                                                 {5 * base::kSecond, 0},
                                                                 {5 * base::kSecond, 0}};
  // The runs fall at 0 s, 60 s and 65 s. At 30 s only half the minute has gone; the run at 60 s
  // reports a full 32, so the next is due 5 s later; that one reports 0, so the pass at 70 s must
  // wait again. `attempted` is set before `Handle` because the hook reads it during the call.
  for (const auto& [advance, next_attempted] : steps) {
    clock.Advance(advance);
    attempted = next_attempted;
    pass.Handle(ctx, s);
  }
  EXPECT_EQ(optimized_at, (std::vector<base::Duration>{0, 60 * base::kSecond, 65 * base::kSecond}));

  cloud.OptimizeStorage = nullptr;
  // The five passes above count too, so the loop starts at 5, and `i + 1` is the number of the
  // pass just made. Maintenance runs at pass 720 and again at 1440, which ends the loop.
  for (int64_t i = pass.passes(); i < 1440; ++i) {
    pass.Handle(ctx, s);
    if (i + 1 == 719) {
      EXPECT_EQ(maintenance, 0);
    }
    if (i + 1 == 720) {
      EXPECT_EQ(maintenance, 1);
    }
  }
  EXPECT_EQ(maintenance, 2);
  EXPECT_EQ(err.str(), "");
}

// The archive's files may grow no further than `bytes` while it lives, as on
// a disk that is full; the signal a write past the limit raises is ignored,
// so the write fails as it would on a full disk.
class FileSizeLimit {
 public:
  // Lowers only the soft limit. The hard limit stays as it was, so the destructor may raise the
  // soft one again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Set before the limit is lowered, since the default action of SIGXFSZ ends the process. Once
    // it is ignored, a write past the limit fails with EFBIG instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse: the limit is lifted first, so no write can meet it after the
  // signal has its old action back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  // Both saved values belong to the whole process, not to one file, so an instance should live no
  // longer than the calls it is meant to disturb.
  rlimit saved_{};
  sighandler_t old_handler_;
};

// A pass whose health row cannot be written (the disk is full) leaves its
// mark beside the archive, which doctor and `daemon status` show, until a
// later write succeeds.
TEST(DaemonPass, AHealthRowThatCannotBeWrittenLeavesItsMark) {
  TempDir data;
  auto archive = lifecycle::openCLIStore(data.path());
  ASSERT_TRUE(archive.has_value());
  // The row's metadata, as large as the uploader's may get, needs more
  // room than the archive's log is left.
  std::string metadata_value(2 << 20, 'm');
  std::ostringstream out, err;
  DaemonCloudWork cloud;
  // Reads the string by reference, so shrinking it later makes the next row small enough to be
  // written.
  cloud.UploadHealthMetadata = [&] {
    return schema::StringMap{{"artifact_sync_state", metadata_value}};
  };
  DaemonPass::Config config;
  config.Store = &archive->store();
  // The mark is looked for in this directory, beside the archive, so the pass has to know it.
  config.DataDir = archive->dataDir();
  config.StartedAt = base::Now();
  config.Cloud = cloud;
  DaemonPass pass(std::move(config), out, err);
  const std::string mark = data / std::string(kHealthWriteMarkFileName);
  {
    // The limit is 512 KiB against 2 MiB of metadata, so the row cannot fit, while the small mark
    // can. The block ends before doctor runs, which then works without the limit.
    FileSizeLimit full(512 << 10);
    base::Status recorded =
        pass.HandleOnce(base::Context::Background(), capture::ReconcileSummary{});
    ASSERT_FALSE(recorded.has_value());
  }
  ASSERT_TRUE(*base::Exists(mark));
  std::ostringstream doctor;
  printDoctorDaemonHealth(doctor, data.path(), base::Now());
  EXPECT_THAT(doctor.str(), ::testing::StartsWith("daemon health: error (not recorded)\n"));
  EXPECT_THAT(doctor.str(), HasSubstr("\ndaemon health not recorded: the write at "));

  // The loop's pass says so on standard error (the service's log) too.
  {
    FileSizeLimit full(512 << 10);
    pass.Handle(base::Context::Background(), capture::ReconcileSummary{});
  }
  // `HandleOnce` returned the failed write as its status; `Handle` reports it on the error stream,
  // since the loop is to go on.
  EXPECT_THAT(err.str(), HasSubstr("daemon health failed: "));
  EXPECT_TRUE(*base::Exists(mark));

  metadata_value = "idle";
  ASSERT_TRUE(
      pass.HandleOnce(base::Context::Background(), capture::ReconcileSummary{}).has_value());
  // The first row that is stored again must also take the mark away, or doctor would go on showing
  // an error that is over.
  EXPECT_FALSE(*base::Exists(mark));
}

// Two passes follow each other at once, far inside the 60 seconds the schedule would demand
// between storage runs.
TEST(DaemonPass, OnceAlwaysOptimizesAndReportsTheSummary) {
  TempDir data;
  auto archive = lifecycle::openCLIStore(data.path());
  ASSERT_TRUE(archive.has_value());
  std::ostringstream out, err;
  int optimized = 0;
  DaemonCloudWork cloud;
  cloud.OptimizeStorage = [&](const base::Context&, const PassCredentials&) {
    ++optimized;
    return StorageOptimizationRun{};
  };
  DaemonPass::Config config;
  config.Store = &archive->store();
  config.StartedAt = base::Now();
  config.Cloud = cloud;
  DaemonPass pass(std::move(config), out, err);
  capture::ReconcileSummary s;
  s.Failed = 1;
  // Source type, path and error, which the error stream shows as "pi /p/a.jsonl: boom".
  s.Errors.push_back({"pi", "/p/a.jsonl", base::NewError("boom")});
  s.Backfilled = 2;
  // A summary with failures does not make the call fail: here its status tells whether the pass
  // itself could be completed and recorded.
  ASSERT_TRUE(pass.HandleOnce(base::Context::Background(), s).has_value());
  ASSERT_TRUE(pass.HandleOnce(base::Context::Background(), s).has_value());
  EXPECT_EQ(optimized, 2);  // never held back by the schedule with --once
  EXPECT_THAT(out.str(),
              HasSubstr("failed=1 backfilled=2 backfill_pending=0 (derived-state refresh)\n"));
  EXPECT_THAT(err.str(), HasSubstr("capture failed: pi /p/a.jsonl: boom\n"));
}

// A pass checks the archive only when due or when one of its failures is a
// corruption error; damage then stops it before any cloud work, with the
// damage in the health row, and every later pass too.
TEST(DaemonPass, ACorruptionErrorHasTheArchiveCheckedAndDamageStopsCapture) {
  TempDir data;
  auto archive = lifecycle::openCLIStore(data.path());
  ASSERT_TRUE(archive.has_value());
  // The watch judges a file of its own, so the row stays readable here.
  const std::string judged = data / "judged.db";
  const int64_t rows = sqlite::testing::MakeArchiveWithRowPages(judged);
  testsupport::FakeClock clock;
  sqlite::ArchiveWatch watch(judged, {.Clock = &clock});
  // The first check must happen while the file is whole. It sets the time from which the next
  // check is counted, and an empty result means no damage; "?" makes a check that fails outright
  // fail the test as well.
  ASSERT_EQ(watch.Check(false).value_or("?"), "");
  // Damaged only after the good check, so the watch does not know of it until something has it
  // look again.
  sqlite::testing::DamagePage(judged, rows);

  int rounds = 0;
  DaemonCloudWork cloud;
  cloud.DrainUploads = [&](const base::Context&) {
    ++rounds;
    return PassCredentials{};
  };
  std::ostringstream out, err;
  DaemonPass pass({.Store = &archive->store(),
                   .StartedAt = base::Now(),
                   .Cloud = cloud,
                   .Archive = &watch,
                   .Clock = &clock},
                  out, err);
  const base::Context ctx = base::Context::Background();
  capture::ReconcileSummary plain;
  plain.Failed = 1;
  plain.Errors.push_back({"pi", "/p/b.jsonl", base::NewError("malformed line")});
  // Ten minutes are not enough to make a check due, and a malformed line is no sign of corruption,
  // so the damage stays unseen and cloud work goes on.
  clock.Advance(10 * base::kMinute);
  pass.Handle(ctx, plain);
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(pass.damage(), "") << "not due, and nothing suspect";

  capture::ReconcileSummary hit;
  hit.Failed = 1;
  // The SQLite code is carried as a payload beneath the "import file" wrapping, so the pass has to
  // find it through the outer error rather than by the message.
  hit.Errors.push_back(
      {"codex", "/p/a.jsonl",
       base::Wrap(base::WithPayload("database disk image is malformed",
                                    sql::SqliteError{SQLITE_CORRUPT, SQLITE_CORRUPT}),
                  "import file")});
  out.str("");
  pass.Handle(ctx, hit);
  EXPECT_EQ(rounds, 1) << "no cloud work on a damaged archive";
  EXPECT_THAT(pass.damage(), ::testing::StartsWith("archive damaged (" + judged + ": "));
  // The capture summary is still printed and its failures are still listed; the damage holds back
  // only what would follow.
  EXPECT_THAT(out.str(), HasSubstr("capture scanned=0 imported=0 skipped=0 failed=1\n"));
  EXPECT_THAT(err.str(), HasSubstr("capture failed: codex /p/a.jsonl: import file: "));
  sqlite::DaemonHealth h = readHealth(data.path());
  EXPECT_EQ(h.Status, "error");
  EXPECT_EQ(h.LastError, pass.damage());
  EXPECT_EQ(h.LastFailed, 1);

  // This summary has no corruption error, yet the round count stays at 1: damage once found is
  // remembered by the pass.
  pass.Handle(ctx, plain);
  EXPECT_EQ(rounds, 1);
  // With `--once` there is no later pass to show the trouble, so the damage comes back as the
  // error, unlike an ordinary failed file.
  base::Status once = pass.HandleOnce(ctx, plain);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().message(), pass.damage());
}

}  // namespace
}  // namespace strovia::daemon
