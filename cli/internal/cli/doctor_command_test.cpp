/*
 * Tests doctor at two levels: whole reports through runDoctor, and single lines through the daemon
 * printers it calls, which take the current time as an argument so that ages can be written out
 * exactly. Tests that need an archive create a real one with openCLIStore inside an inner block,
 * which releases it, and then overwrite, damage, empty or lock it. Output is compared as literal
 * text, so the wording, the order of lines and the exit status are all fixed here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/init_command.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/cli_time.h"
#include "cli/internal/daemon/doctor_lines.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/machine/identity.h"
#include "core/store/layout/integrity_testing.h"
#include "core/store/tables/daemon_health.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using ::testing::StartsWith;

using Outcome = testsupport::Captured;

// runDoctor returns a status object, so ExitStatus is applied here just as Run does it, giving the
// number and the error text on err. The command word is not part of args.
Outcome Doctor(const Args& args) {
  return testsupport::RunCaptured([&](std::ostream& out, std::ostream& err) {
    return clibase::ExitStatus(runDoctor(args, out, err), err);
  });
}

// The last two lines of a complete report. Finding them at the end of a failed run shows that
// doctor went through its remaining checks after the archive failed.
constexpr std::string_view kTail =
    "cloud auth: not required for local doctor\n"
    "docker: not required\n";

// The ID is made during the doctor run and cannot be known beforehand, so it is read back from the
// file. Call this only after a run has created the identity: the result of Load is dereferenced
// without a check.
std::string IdentityLine(const std::string& data_dir) {
  const machine::Identity id = *machine::Load(machine::Path(data_dir));
  return fmt::format("machine identity: {} label={}\n", id.ID, id.Label);
}

TEST(DoctorTest, MissingDataDirIsReportedThenCreatedWithTheIdentity) {
  TempDir t;
  ScopedEnv home("HOME", t / "home");
  const std::string d = t / "data";
  Outcome first = Doctor({"--data-dir", d});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  // The whole text is compared, so this also shows that the stopped-restore check adds no line
  // when there is nothing to tell.
  EXPECT_EQ(first.out, "data dir: missing (" + d + ")\n" + "archive: not created yet (" + d +
                           "/strovia.db)\n" + "daemon health: never run\n" +
                           "api token: missing (" + d + "/api-token)\n" + IdentityLine(d) +
                           std::string(kTail));
  // The first run created the directory when it stored the identity, so the same arguments now
  // give "ok".
  Outcome second = Doctor({"--data-dir", d});
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.out, StartsWith("data dir: ok (" + d + ")\n"));
  EXPECT_FALSE(*base::Exists(d + "/strovia.db"));  // nothing opened the archive
}

// Doctor opens the archive as the commands do: one they cannot open fails
// doctor too, with the same error, after every line has been printed.
TEST(DoctorTest, ArchiveIsOpenedAsTheCommandsOpenIt) {
  TempDir t;
  ScopedEnv home("HOME", t / "home");
  const std::string d = t / "data";
  {
    // The block ends the handle's life before doctor opens the same archive and before the file is
    // overwritten further down.
    auto archive = lifecycle::openCLIStore(d);
    ASSERT_TRUE(archive) << archive.error().message();
  }
  Outcome ok = Doctor({"--data-dir", d});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_THAT(ok.out, StartsWith("data dir: ok (" + d + ")\narchive: ok (" + d + "/strovia.db)\n"));

  // Not a database: what every command reports after "open local store: ".
  ASSERT_TRUE(base::WriteFile(d + "/strovia.db", std::string(4096, 'z')).has_value());
  // SQLite keeps recent pages in the -wal file and its index in -shm. Leftovers of the old archive
  // must not be combined with the overwritten file, or the open might not fail as intended.
  ASSERT_TRUE(base::RemoveAll(d + "/strovia.db-wal").has_value());
  ASSERT_TRUE(base::RemoveAll(d + "/strovia.db-shm").has_value());
  auto opened = lifecycle::openCLIStore(d);
  ASSERT_FALSE(opened);
  // Taken from a real attempt to open the file instead of being spelled out, so the test holds
  // doctor to the commands' error whatever SQLite's own wording is.
  const std::string want = "open local store: " + opened.error().message();
  Outcome bad = Doctor({"--data-dir", d});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "doctor failed: " + want + "\n");
  EXPECT_THAT(bad.out,
              StartsWith("data dir: ok (" + d + ")\narchive: cannot open (" + want + ")\n"));
  EXPECT_THAT(bad.out, ::testing::EndsWith(std::string(kTail)));
}

// The archive line stands for a check of the archive's pages: one that
// opens but has a damaged page is named, and a check that ran out of time
// says so instead of passing for a whole one.
TEST(DoctorTest, ArchiveLineRunsTheQuickCheck) {
  TempDir t;
  ScopedEnv home("HOME", t / "home");
  const std::string d = t / "data";
  const std::string db = d + "/strovia.db";
  int64_t root = 0;
  {
    auto archive = lifecycle::openCLIStore(d);
    ASSERT_TRUE(archive) << archive.error().message();
    // Kept outside the block because DamagePage needs it later, once the archive has been closed.
    root = sqlite::testing::FillRowPages(archive->store(), db);
  }
  std::ostringstream sound;
  ASSERT_TRUE(daemon::printDoctorArchive(sound, d).has_value());
  EXPECT_EQ(sound.str(), "archive: ok (" + db + ")\n");
  std::ostringstream cut;
  // The third argument limits the time of the check. With 0 it stops at once and prints "0s"; the
  // line then says "ok so far", yet the returned status is still a success.
  ASSERT_TRUE(daemon::printDoctorArchive(cut, d, 0).has_value());
  EXPECT_EQ(cut.str(), "archive: ok so far (quick check stopped after 0s: " + db + ")\n");

  sqlite::testing::DamagePage(db, root);
  Outcome bad = Doctor({"--data-dir", d});
  EXPECT_EQ(bad.status, 1);
  // This archive opens, so the word is "damaged" and not "cannot open", and the error on stderr
  // starts with the path instead of "open local store: ".
  EXPECT_THAT(bad.out, ::testing::HasSubstr("\narchive: damaged (" + db + ": "));
  EXPECT_THAT(bad.err, StartsWith("doctor failed: " + db + ": "));
  EXPECT_THAT(bad.out, ::testing::EndsWith(std::string(kTail)));
}

// An empty file where the archive should be is a lost archive, not a new
// one: every command refuses it by name and nothing is created over it.
TEST(DoctorTest, AnEmptyArchiveFileIsNamedNotStartedAfresh) {
  TempDir t;
  ScopedEnv home("HOME", t / "home");
  const std::string d = t / "data";
  ASSERT_TRUE(base::MkdirAll(d).has_value());
  ASSERT_TRUE(base::WriteFile(d + "/strovia.db", "").has_value());
  // The plain open is tried first, to show that the refusal belongs to opening an archive and is
  // not special to doctor.
  auto opened = lifecycle::openCLIStore(d);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().message(),
              StartsWith("archive " + d + "/strovia.db is empty (0 bytes)"));
  Outcome bad = Doctor({"--data-dir", d});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out, ::testing::HasSubstr("\narchive: cannot open (open local store: archive " +
                                            d + "/strovia.db is empty (0 bytes)"));
  // Still 0 bytes after two attempts to open it: neither one wrote a fresh database into the file.
  EXPECT_EQ(base::Stat(d + "/strovia.db")->size, 0);

  // A new archive is made whole before it takes its name.
  ASSERT_TRUE(base::Remove(d + "/strovia.db").has_value());
  // The same call that refused the empty file succeeds once the file is gone: a missing archive
  // may be created, an empty one may not.
  auto made = lifecycle::openCLIStore(d);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_GT(base::Stat(d + "/strovia.db")->size, 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d))
    left.push_back(e.path().filename().string());
  // No file with "creating" in its name may stay behind in the data directory once the archive is
  // in place.
  EXPECT_THAT(left, ::testing::Each(::testing::Not(::testing::HasSubstr("creating"))));
}

// A regular file in place of the data directory is described but does not fail doctor. The
// identity cannot be stored beneath a file, so that line says "unavailable", and the report still
// runs to its end.
TEST(DoctorTest, RegularFileDataDirStillSucceeds) {
  TempDir t;
  ASSERT_TRUE(base::WriteFile(t / "data", "x").has_value());
  Outcome got = Doctor({"--data-dir", t / "data"});
  EXPECT_EQ(got.status, 0);
  EXPECT_THAT(got.out,
              StartsWith("data dir: path exists but is not a directory (" + (t / "data") + ")\n"));
  EXPECT_THAT(got.out, ::testing::HasSubstr("\nmachine identity: unavailable ("));
  EXPECT_THAT(got.out, ::testing::EndsWith(std::string(kTail)));

  // The option without its value is refused while flags are parsed, hence status 2 with the usage
  // text instead of a report.
  Outcome bad = Doctor({"--data-dir"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, StartsWith("flag needs an argument: -data-dir\nUsage of doctor:\n"));
}

// The daemon-health lines doctor prints for the data directory at `now`.
std::string DoctorHealthLine(const std::string& data_dir, base::Time now) {
  std::ostringstream out;
  daemon::printDoctorDaemonHealth(out, data_dir, now);
  return out.str();
}

TEST(DoctorLinesTest, DaemonHealthLiveness) {
  TempDir t;
  const std::string d = t / "data";
  // A fixed time, so the ages in the expected lines do not depend on the clock.
  const base::Time now = base::Time::Unix(1'800'000'000);
  // Reads the archive anew on each call, so a row written between two calls shows up in the
  // second.
  auto line = [&] { return DoctorHealthLine(d, now); };
  {
    auto archive = lifecycle::openCLIStore(d);
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
  }
  EXPECT_EQ(line(), "daemon health: never run\n");  // an archive without the row

  // Age outranks the recorded status: an error 10s old reads "error", but the same status after
  // 25h reads "stale". A heartbeat exactly 24h old still counts as healthy. The braces in `want`
  // are filled with the formatted heartbeat.
  struct Case {
    std::string status;
    base::Duration age;
    std::string want;
  } cases[] = {
      {"running", 3 * base::kSecond, "healthy status=running heartbeat={} age=3s"},
      {"error", 10 * base::kSecond, "error status=error heartbeat={} age=10s"},
      {"error", 25 * base::kHour, "stale status=error heartbeat={} age=25h0m0s"},
      {"ok", 24 * base::kHour, "healthy status=ok heartbeat={} age=24h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Worked back from the fixed time: for an age of 3s the heartbeat is now minus 3s, and the
    // line must arrive at "age=3s" again.
    const base::Time beat = now.Add(-c.age);
    {
      auto archive = lifecycle::openCLIStore(d);
      ASSERT_TRUE(archive.has_value());
      sqlite::DaemonHealth row;
      row.Status = c.status;
      row.StartedAt = row.HeartbeatAt = beat;
      ASSERT_TRUE(sqlite::UpsertDaemonHealth(archive->store(), row).has_value());
    }
    // fmt::runtime is needed because the format string comes from the table and cannot be checked
    // at compile time.
    EXPECT_EQ(line(), "daemon health: " +
                          fmt::format(fmt::runtime(c.want), clibase::formatCLITime(beat)) + "\n");
  }

  // The backup's last error (a quota refusal) is shown under the line.
  {
    auto archive = lifecycle::openCLIStore(d);
    ASSERT_TRUE(archive.has_value());
    sqlite::DaemonHealth row;
    row.Status = "ok";
    row.StartedAt = row.HeartbeatAt = now;
    // Only the error reaches the output; the state "planned" is stored beside it but does not
    // appear in the expected text.
    row.Metadata = {{"artifact_sync_state", "planned"},
                    {"artifact_sync_last_error", "quota_exceeded"}};
    ASSERT_TRUE(sqlite::UpsertDaemonHealth(archive->store(), row).has_value());
  }
  EXPECT_EQ(line(), "daemon health: healthy status=ok heartbeat=" + clibase::formatCLITime(now) +
                        " age=0s\nartifact sync last error: quota_exceeded\n");

  // The doctor reads under the shared archive lock: a deletion in progress
  // makes the line unreadable instead of waiting.
  auto deletion = base::FileLock::TryExclusive(d + ".lifecycle.lock");
  // The lock file is a sibling of the data directory, named after it, and not a file inside.
  // `deletion` has to stay alive until line() has run, since it holds the exclusive lock.
  ASSERT_TRUE(deletion.has_value());
  EXPECT_EQ(line(), "daemon health: unreadable (archive is in use by another Strovia process)\n");
}

// A health write that failed (a full disk) leaves its mark beside the
// archive: the row then tells of an older, healthier state, which the line
// must not pass on as the daemon's.
TEST(DoctorLinesTest, AFailedHealthWriteIsShownUntilOneSucceeds) {
  TempDir t;
  const std::string d = t / "data";
  const base::Time now = base::Time::Unix(1'800'000'000);
  auto line = [&] { return DoctorHealthLine(d, now); };
  ASSERT_TRUE(base::MkdirAll(d).has_value());
  const base::Time failed_at = now.Add(-2 * base::kSecond);
  // At this point there is a mark but no archive and so no row, which is why the line can only say
  // "error (not recorded)" without a status or heartbeat.
  daemon::markHealthWriteFailed(d, failed_at, "upsert daemon health: database or disk is full");
  EXPECT_EQ(line(),
            "daemon health: error (not recorded)\ndaemon health not recorded: the write at " +
                clibase::formatCLITime(failed_at) +
                " failed (upsert daemon health: database or disk is full)\n");
  {
    auto archive = lifecycle::openCLIStore(d);
    ASSERT_TRUE(archive.has_value());
    sqlite::DaemonHealth row;
    row.Status = "ok";
    // The row's heartbeat is a minute old and the failed write two seconds old, so the mark tells
    // of the later event. The line turns to "error" but still shows the row's own status=ok.
    row.StartedAt = row.HeartbeatAt = now.Add(-base::kMinute);
    ASSERT_TRUE(sqlite::UpsertDaemonHealth(archive->store(), row).has_value());
  }
  EXPECT_THAT(line(), StartsWith("daemon health: error status=ok heartbeat="));
  EXPECT_THAT(line(), ::testing::HasSubstr("\ndaemon health not recorded: the write at "));

  // On a full disk even the text may not fit: the empty mark still counts.
  ASSERT_TRUE(base::WriteFile(d + "/daemon-health-failed", "").has_value());
  EXPECT_THAT(line(), ::testing::HasSubstr("failed (no detail: the disk may be full)\n"));

  // With the mark removed, the unchanged row counts again: its heartbeat is one minute old, so the
  // line returns to "healthy".
  daemon::clearHealthWriteMark(d);
  EXPECT_THAT(line(), StartsWith("daemon health: healthy status=ok heartbeat="));
  EXPECT_THAT(line(), ::testing::Not(::testing::HasSubstr("not recorded")));
}

TEST(DoctorLinesTest, LivenessWithoutHeartbeatIsUnknown) {
  // HeartbeatAt is left at its default. Liveness must then be "unknown", neither "healthy" on the
  // word of the status nor "stale" from an age counted from an unset time.
  sqlite::DaemonHealth row;
  row.Status = "running";
  EXPECT_EQ(daemon::daemonLiveness(base::Time::Unix(100), row), "unknown");
}

TEST(DoctorLinesTest, APITokenFile) {
  struct Case {
    std::string content;  // empty with mode 0: no file
    // Owner-only modes pass, read-only 0400 included, while 0640 is refused because the group may
    // read the token. A file holding nothing but white space counts as empty.
    mode_t mode;
    std::string word;
  } cases[] = {
      {"", 0, "missing"},
      {" \n", 0600, "empty"},
      {"token\n", 0600, "ok"},
      {"token\n", 0400, "ok"},
      {"token\n", 0640, "insecure permissions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // A new directory for each case, so the "missing" row finds no token and no case inherits
    // another's permissions.
    TempDir t;
    const std::string path = t / "api-token";
    if (c.mode != 0) {
      ASSERT_TRUE(base::WriteFile(path, c.content).has_value());
      // Set after writing, because 0400 would forbid the write, and set explicitly so that the
      // mode does not depend on the umask.
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    std::ostringstream out;
    daemon::printDoctorAPIToken(out, t.path());
    EXPECT_EQ(out.str(), "api token: " + c.word + " (" + path + ")\n");
  }
  TempDir t;
  ASSERT_TRUE(base::MkdirAll(t / "api-token").has_value());  // a directory cannot be read
  std::ostringstream out;
  daemon::printDoctorAPIToken(out, t.path());
  EXPECT_THAT(out.str(), StartsWith("api token: unreadable ("));
}

TEST(DoctorLinesTest, DurationsAndTimes) {
  // From one second up, durations are rounded to whole seconds before being split: 1500ms gives
  // "2s", and 59500ms becomes 60s and so "1m0s", not "60s". Below one second the result is "0s",
  // even for 900ms, and a negative duration gives "0s" too. Smaller units are kept once a larger
  // one appears, as in "1h0m0s", and hours are not turned into days.
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {-5 * base::kSecond, "0s"},
      {400 * base::kMillisecond, "0s"},
      {900 * base::kMillisecond, "0s"},
      {1500 * base::kMillisecond, "2s"},
      {45 * base::kSecond, "45s"},
      {59500 * base::kMillisecond, "1m0s"},
      {125 * base::kSecond, "2m5s"},
      {base::kHour, "1h0m0s"},
      {26 * base::kHour + 3 * base::kMinute + 9 * base::kSecond, "26h3m9s"},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon::formatDuration(c.d), c.want) << c.d;

  // An unset time formats as empty text, not as a date.
  EXPECT_EQ(clibase::formatCLITime(base::Time()), "");
  // The offset of 3600 seconds would read 10:30 locally, but the output is in UTC. The 0.9 second
  // is cut off and not rounded up, so the seconds stay at 00.
  EXPECT_EQ(clibase::formatCLITime(base::Time::Unix(1772357400, 900'000'000).WithOffset(3600)),
            "2026-03-01T09:30:00Z");
}

}  // namespace
}  // namespace strovia::cli
