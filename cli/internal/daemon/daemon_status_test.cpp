/*
 * Checks the text of `daemon status` at two levels. The table tests call printDaemonHealth and
 * daemonStatusSourceLabel directly, with rows built against the fixed time kNow, so that ages come
 * out exact. The DaemonStatus tests run the whole command through Status on a temporary data
 * directory and look at exit status, stdout and stderr apart. The last one fills the archive with
 * a real capture pass first, and Masked replaces what changes from run to run.
 */
#include "cli/internal/daemon/daemon_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/cli_time.h"
#include "cli/internal/daemon/daemon_cloud.h"
#include "cli/internal/daemon/daemon_loop.h"
#include "cli/internal/daemon/doctor_lines.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/consent/record.h"

namespace strovia::daemon {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;

// 2026-06-09T10:13:20Z
const base::Time kNow = base::Time::Unix(1781000000);

// Builds a stored row whose heartbeat and last reconcile both lie `age` before kNow. The scan
// counts are fixed, so the second line of the expected texts differs only in its time and its
// failed count.
sqlite::DaemonHealth Row(std::string status, base::Duration age, schema::StringMap metadata = {},
                         std::string last_error = "") {
  sqlite::DaemonHealth h;
  h.ID = "local";
  // Has to come before the next line, which moves `status` away. Only the status "error" gives
  // failed=1.
  h.LastFailed = status == "error" ? 1 : 0;
  h.Status = std::move(status);
  h.StartedAt = kNow.Add(-age - base::kHour);
  h.HeartbeatAt = kNow.Add(-age);
  h.LastReconcileAt = kNow.Add(-age);
  h.LastScanned = 4;
  h.LastImported = 2;
  h.LastSkipped = 1;
  h.LastError = std::move(last_error);
  h.Metadata = std::move(metadata);
  return h;
}

// Compares the whole text, so the order of lines and the absence of optional ones are checked too.
// `write_failed` stays at its default here; AFailedHealthWriteIsShown covers the other value.
TEST(PrintDaemonHealth, Table) {
  const std::string artifact_zero =
      "artifact backup: state=idle planned=0 hashing=0 uploading=0 confirming=0 verified=0 "
      "blocked=0 retrying=0 "
      "threads=0/0 thread_uploading=0 thread_confirming=0 thread_waiting=0 thread_attention=0\n";
  struct Case {
    const char* name;
    bool found;
    sqlite::DaemonHealth row;
    std::string want;
  };
  // Three cases sit on a rule's edge. The 25 h old error prints "stale", as age is judged before
  // status. The 1500 ms age rounds up to 2s, while the heartbeat, 10:13:18.5, prints without its
  // fraction as 10:13:18. The artifact_sync_processing key, set to 6, appears nowhere in the
  // expected text, because printDaemonHealth does not read it.
  const std::vector<Case> cases = {
      {"never run", false, {}, "daemon health: never run\n"},
      {"an error 10 s ago", true, Row("error", 10 * base::kSecond, {}, " codex: capture_failed "),
       "daemon health: error status=error heartbeat=2026-06-09T10:13:10Z age=10s\n"
       "last reconcile: 2026-06-09T10:13:10Z scanned=4 imported=2 skipped=1 failed=1\n"
       "last error:  codex: capture_failed \n"},
      {"the same error 25 h ago", true, Row("error", 25 * base::kHour),
       "daemon health: stale status=error heartbeat=2026-06-08T09:13:20Z age=25h0m0s\n"
       "last reconcile: 2026-06-08T09:13:20Z scanned=4 imported=2 skipped=1 failed=1\n"},
      {"running, fresh, with artifact keys", true,
       Row("running", 1500 * base::kMillisecond,
           {{"artifact_sync_state", "uploading"},
            {"artifact_sync_planned", "2"},
            {"artifact_sync_hashing", "1"},
            {"artifact_sync_uploading", "3"},
            {"artifact_sync_uploaded", "4"},
            {"artifact_sync_verified", "5"},
            {"artifact_sync_processing", "6"},
            {"artifact_sync_blocked", "7"},
            {"artifact_sync_retrying", "8"},
            {"artifact_sync_thread_synced", "4"},
            {"artifact_sync_thread_total", "9"},
            {"artifact_sync_thread_syncing", "2"},
            {"artifact_sync_thread_queued", "3"},
            {"artifact_sync_skip_reason", "drain_in_progress"},
            {"artifact_sync_last_error", "quota_exceeded"},
            {"cloud_heartbeat", "ok"}}),
       "daemon health: healthy status=running heartbeat=2026-06-09T10:13:18Z age=2s\n"
       "last reconcile: 2026-06-09T10:13:18Z scanned=4 imported=2 skipped=1 failed=0\n"
       "artifact backup: state=uploading planned=2 hashing=1 uploading=3 confirming=4 verified=5 "
       "blocked=7 "
       "retrying=8 threads=4/9 thread_uploading=2 thread_confirming=0 thread_waiting=3 "
       "thread_attention=0\n"
       "artifact sync skipped: drain_in_progress\n"
       "artifact sync last error: quota_exceeded\n"
       "cloud heartbeat: ok\n"},
      {"blank counts print 0; backed up wins over synced", true,
       Row("ok", 0,
           {{"artifact_sync_state", "idle"},
            {"artifact_sync_planned", " "},
            {"artifact_sync_thread_backed_up", ""},
            {"artifact_sync_thread_synced", "  "},
            {"artifact_sync_thread_total", ""}}),
       "daemon health: healthy status=ok heartbeat=2026-06-09T10:13:20Z age=0s\n"
       "last reconcile: 2026-06-09T10:13:20Z scanned=4 imported=2 skipped=1 failed=0\n" +
           artifact_zero},
      {"the older upload summary", true,
       Row("ok", 45 * base::kSecond,
           {{"upload_queued", ""},
            {"upload_uploaded", "3"},
            {"upload_rejected", " "},
            {"upload_skip_reason", "login_required"},
            {"upload_last_success", "2026-06-09T10:00:00Z"}}),
       "daemon health: healthy status=ok heartbeat=2026-06-09T10:12:35Z age=45s\n"
       "last reconcile: 2026-06-09T10:12:35Z scanned=4 imported=2 skipped=1 failed=0\n"
       "upload: queued=0 uploaded=3 rejected=0\n"
       "upload skipped: login_required\n"
       "upload last success: 2026-06-09T10:00:00Z\n"},
      // Texts another writer left in the row never show a credential.
      {"credentials in stored texts", true,
       Row("ok", 0,
           {{"upload_queued", "1"},
            {"upload_last_error", "PUT https://bucket.example/o?X-Amz-Signature=s3cr3t: reset"},
            {"artifact_sync_state", "retrying"},
            {"artifact_sync_last_error", "GET http://127.0.0.1:9/a?sig=s3cr3t failed"}},
           "sent Bearer tok_s3cr3t_abcdef to https://user:pw@cloud.example/v1"),
       "daemon health: healthy status=ok heartbeat=2026-06-09T10:13:20Z age=0s\n"
       "last reconcile: 2026-06-09T10:13:20Z scanned=4 imported=2 skipped=1 failed=0\n"
       "upload: queued=1 uploaded=0 rejected=0\n"
       "upload last error: PUT https://bucket.example/o?[REDACTED]: reset\n"
       "artifact backup: state=retrying planned=0 hashing=0 uploading=0 confirming=0 verified=0 "
       "blocked=0 "
       "retrying=0 threads=0/0 thread_uploading=0 thread_confirming=0 thread_waiting=0 "
       "thread_attention=0\n"
       "artifact sync last error: GET http://127.0.0.1:9/a?[REDACTED] failed\n"
       "last error: sent Bearer [REDACTED] to https://cloud.example/v1\n"},
      {"no heartbeat time", true,
       [] {
         // HeartbeatAt stays zero, which gives "unknown" and an empty time. The age saturates at
         // 9223372036854775807 ns; formatDuration cuts this to 9223372036 s without rounding,
         // which is 2562047 h, 47 min and 16 s.
         sqlite::DaemonHealth h;
         h.Status = "running";
         return h;
       }(),
       // The age of the zero time saturates, as the duration arithmetic does.
       "daemon health: unknown status=running heartbeat= age=2562047h47m16s\n"
       "last reconcile:  scanned=0 imported=0 skipped=0 failed=0\n"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same assertion.
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    printDaemonHealth(out, c.found, kNow, c.row);
    EXPECT_EQ(out.str(), c.want);
  }
}

// The last two cases have no list label and come back unchanged. "Hermes" beside "hermes" shows
// that the lookup minds upper and lower case.
TEST(DaemonStatusSourceLabel, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cursor", "cursor beta (export files)"},
      {"opencode", "opencode (SQLite)"},
      {"t3_code", "T3 Code (SQLite)"},
      {"conductor", "Conductor (SQLite)"},
      {"hermes", "Hermes (SQLite)"},
      {"claude_code", "claude_code"},
      {"Hermes", "Hermes"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(daemonStatusSourceLabel(type), want);
}

struct StatusRun {
  int status;
  std::string out, err;
};

// Runs the command in process with a stream for each output, so a test can tell a report on stderr
// from normal output.
StatusRun Status(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = runDaemonStatus(args, out, err);
  return {status, out.str(), err.str()};
}

// In the first case the data directory does not exist before the command runs, and the status is
// still 0. The damaged record must not bring the note: it says that consent is missing, not that
// it cannot be read.
TEST(DaemonStatus, AFreshArchiveAndTheConsentNote) {
  struct Case {
    const char* name;
    // Any other text is written to consent.json as it is, except "", which stands for a valid
    // record stored through consent::Save.
    const char* consent;  // nullptr: none
    bool note;
  };
  const std::vector<Case> cases = {
      {"no consent record", nullptr, true},
      {"a damaged consent record", "{broken", false},
      {"a consent record", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir / "data";
    // With a record to place, the directory must exist first; without one, its creation is left to
    // the command.
    if (c.consent != nullptr) {
      ASSERT_TRUE(base::MkdirAll(data).has_value());
      if (*c.consent != '\0') {
        ASSERT_TRUE(base::WriteFile(data + "/consent.json", c.consent).has_value());
      } else {
        ASSERT_TRUE(consent::Save(
            data, consent::Record{.Version = 1, .ConsentedAt = kNow, .SourceRoots = {"/x"}}));
      }
    }
    StatusRun r = Status({"--data-dir", data});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "data dir: " + data +
                         "\n"
                         "daemon health: never run\n"
                         "capture files: 0\n"
                         "quarantined files: 0\n" +
                         (c.note ? "upload consent: missing (cloud upload disabled; review and "
                                   "confirm with strovia sync enable --confirm)\n"
                                 : "") +
                         "last import: never\n");
  }
}

// The daemon's failed health write shows until a later write succeeds: the
// row alone would pass off an older state as the daemon's.
TEST(DaemonStatus, AFailedHealthWriteIsShown) {
  TempDir dir;
  const std::string data = dir / "data";
  ASSERT_TRUE(base::MkdirAll(data).has_value());
  // Sets the mark directly, without running a daemon. The archive therefore has no health row, and
  // the line takes its "(not recorded)" form instead of showing an older row.
  markHealthWriteFailed(data, kNow, "upsert daemon health: database or disk is full");
  StatusRun r = Status({"--data-dir", data});
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading newline and the joined text require the two lines to follow each other, each from
  // its own start. The time goes through formatCLITime as in the code, so the check does not fix
  // its format.
  EXPECT_THAT(r.out,
              ::testing::HasSubstr(
                  "\ndaemon health: error (not recorded)\ndaemon health not recorded: the write "
                  "at " +
                  clibase::formatCLITime(kNow) +
                  " failed (upsert daemon health: database or disk is full)\n"));
  // Removing the mark alone changes the answer back to "never run". That "capture files" follows
  // at once shows that the detail line is gone as well.
  clearHealthWriteMark(data);
  EXPECT_THAT(Status({"--data-dir", data}).out,
              ::testing::HasSubstr("\ndaemon health: never run\ncapture files"));
}

TEST(DaemonStatus, UsageAndStoreErrors) {
  // A bad flag ends the command before any archive is opened. Only the start of the message is
  // compared, because the list of flags follows it.
  StatusRun bad = Status({"--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, ::testing::StartsWith(
                           "flag provided but not defined: -nope\nUsage of daemon status:\n"));

  TempDir dir;
  // "file" is a regular file, so no directory can exist below it and opening the store at
  // file/data must fail.
  ASSERT_TRUE(base::WriteFile(dir / "file", "x").has_value());
  StatusRun blocked = Status({"--data-dir", dir / "file/data"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.err, ::testing::StartsWith("daemon status failed: open local store: "));
  // Nothing may reach stdout, not even the "data dir:" line, as printing starts only after the
  // reads have succeeded.
  EXPECT_EQ(blocked.out, "");
}

// The times and watermarks of a real pass, masked.
std::string Masked(std::string text) {
  // Matches times with colons only, so the dashes in a rollout file name, as in
  // 2026-01-05T09-00-00, keep the paths whole.
  RE2::GlobalReplace(&text, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)", "<T>");
  RE2::GlobalReplace(&text, R"(age=\S+)", "age=<A>");
  // With (?m) the anchors hold for each line. The path is kept and the rest of a "- codex" line,
  // its watermark, is masked; "! " lines are not touched, so their error text is compared in full.
  RE2::GlobalReplace(&text, R"((?m)^(- codex \S+) .*$)", R"(\1 <W>)");
  return text;
}

// Follows one good and one malformed file from the daemon's pass to the printed status, so that
// the keys the daemon writes and those printDaemonHealth reads are checked against each other.
TEST(DaemonStatus, AfterACapturePass) {
  TempDir dir;
  const std::string data = dir / "data";
  const std::string root = dir / "codex";
  // These three settings are pinned for the test, so that the environment of whoever runs it
  // cannot change the result.
  ScopedEnv backend("STROVIA_CREDENTIALS_BACKEND", "file");
  ScopedEnv endpoint("STROVIA_CLOUD_ENDPOINT", std::nullopt);
  ScopedEnv token("STROVIA_CLOUD_TOKEN", std::nullopt);
  const std::string good =
      root + "/2026/01/05/rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  // The name has the same form as the good one; only the content written below is malformed, so
  // the file is picked up and then fails in the parser.
  const std::string bad =
      root + "/2026/01/06/rollout-2026-01-06T09-00-00-0194a1b2-0000-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  auto bytes = base::ReadFile(
      std::string(STROVIA_SOURCE_DIR) +
      "/core/parsers/codex/testdata/rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-"
      "0c1d2e3f4a5b.jsonl");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(base::MkdirAll(root + "/2026/01/05").has_value());
  ASSERT_TRUE(base::MkdirAll(root + "/2026/01/06").has_value());
  ASSERT_TRUE(base::WriteFile(good, *bytes).has_value());
  ASSERT_TRUE(base::WriteFile(bad, "not json\n{{{\n").has_value());
  ASSERT_TRUE(base::MkdirAll(data).has_value());
  // Names the temporary root as the codex source. The path is put into the JSON unescaped, so it
  // must hold no quote or backslash.
  ASSERT_TRUE(
      base::WriteFile(data + "/sources.json",
                      R"({"sources":[{"source_type":"codex","root_path":")" + root + R"("}]})")
          .has_value());
  // Without this record the output would carry the upload consent note, which the expected text
  // does not have.
  ASSERT_TRUE(consent::Save(
      data, consent::Record{.Version = 1, .ConsentedAt = kNow, .SourceRoots = {root}}));

  std::ostringstream out, err;
  DaemonRuntime rt;
  // With the cloud work set, the expected text has backup and cloud heartbeat lines. Sync was
  // never enabled, so they read sync_disabled and blocked_sync_disabled.
  rt.CloudWork = newDaemonCloudWork;
  // The pass must have ended before the status is read, as its health row and import states are
  // what is checked.
  ASSERT_EQ(runDaemonStartWith({"--once", "--data-dir", data}, out, err, rt), 0) << err.str();

  StatusRun r = Status({"--data-dir", data});
  ASSERT_EQ(r.status, 0) << r.err;
  // The malformed file counts under quarantined and not under failed, so the health stays "ok". It
  // is also one of the 2 capture files, which is why it has both a "- " and a "! " line.
  EXPECT_EQ(Masked(r.out),
            "data dir: " + data +
                "\n"
                "daemon health: healthy status=ok heartbeat=<T> age=<A>\n"
                "last reconcile: <T> scanned=2 imported=1 skipped=0 failed=0 quarantined=1\n"
                "artifact backup: state=blocked planned=0 hashing=0 uploading=0 confirming=0 "
                "verified=0 blocked=0 retrying=0 threads=0/1 thread_uploading=0 "
                "thread_confirming=0 thread_waiting=1 thread_attention=0\n"
                "artifact sync skipped: sync_disabled\n"
                "cloud heartbeat: blocked_sync_disabled\n"
                "capture files: 2\n"
                "quarantined files: 1\n"
                "last import: <T>\n"
                "- codex " +
                good +
                " <W>\n"
                "- codex " +
                bad +
                " <W>\n"
                "! codex " +
                bad + " parse codex " + base::filepath::Base(bad) +
                " line 1: syntax error at byte 2: invalid character in literal\n");
}

}  // namespace
}  // namespace strovia::daemon
