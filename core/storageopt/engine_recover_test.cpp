/*
 * Checks that recovery settles a row from its state, its age and the files found on disk. The
 * first test runs a table: each case sets up one row with its source and pending files, runs
 * Recover once, and compares the row, both files and the audit entries with what is wanted. The
 * second follows one interrupted offload through Preview, before and after the waiting time has
 * passed. Time comes from the scratch clock, so ages are exact.
 */
#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "core/storageopt/engine.h"
#include "core/storageopt/storageopt_testing.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {
namespace {

using base::testing::MustRead;
using base::testing::MustWrite;
using testing::Scratch;

const base::Context kRecoverCtx = base::Context::Background();
// Forty bytes in all: a first line of 24 and a second of 16, newlines included.
const std::string kBytes = "{\"type\":\"session_meta\"}\n{\"type\":\"turn\"}\n";
// Defined after kBytes, whose size it needs: within one source file such constants are initialized
// in order. The equal size means only the checksum can tell the two apart.
const std::string kOther(kBytes.size(), '#');  // same size, other bytes

// Nothing stands for a missing file, which keeps it distinct from an empty one when compared with
// a case's wanted content.
std::optional<std::string> Content(const std::string& path) {
  if (!*base::Exists(path)) return std::nullopt;
  return MustRead(path);
}

TEST(RecoverTest, SettlesEachLeftoverFromWhatIsOnDisk) {
  using Opt = std::optional<std::string>;
  const Opt none;
  struct Case {
    const char* name;
    const char* state;
    bool keep_local;
    // Subtracted from the scratch clock's present time to give the row's UpdatedAt.
    base::Duration age;   // since the row's last update
    Opt source, pending;  // what is at each path before
    const char* want_state;
    const char* want_error;
    bool want_keep_local;
    Opt want_source, want_pending;
    // Each is an action alone, or "action:code" when the audit entry carries an error code.
    std::vector<std::string> audits;
  };
  // One minute past the 15 that recovery waits, so these rows are settled; the 5 minutes below
  // fall well inside and those rows must stay untouched.
  const base::Duration stale = 16 * base::kMinute;
  const base::Duration active = 5 * base::kMinute;
  // Preparing and restoring rows are tried both stale and active. Cloud-only and kept-local rows
  // have age 0, because recovery does not wait for them. The 37-byte file made by substr(3) fails
  // on size, while kOther has the right size and fails on its checksum, hence the two different
  // restore errors.
  const std::vector<Case> cases = {
      {"offload still active",
       "preparing",
       false,
       active,
       kBytes,
       none,
       "preparing",
       "",
       false,
       kBytes,
       none,
       {}},
      {"crash before the rename",
       "preparing",
       false,
       stale,
       kBytes,
       none,
       "failed",
       "offload_interrupted_before_stage",
       false,
       kBytes,
       none,
       {}},
      {"crash after the rename",
       "preparing",
       false,
       stale,
       none,
       kBytes,
       "cloud_only",
       "",
       false,
       none,
       none,
       {"offloaded_after_recovery"}},
      {"both copies present",
       "staged",
       false,
       stale,
       kBytes,
       kBytes,
       "failed",
       "offload_recovery_conflict",
       false,
       kBytes,
       kBytes,
       {}},
      {"pending file changed",
       "staged",
       false,
       stale,
       none,
       kOther,
       "failed",
       "source_changed_during_offload",
       false,
       kOther,
       none,
       {}},
      {"crash after the removal",
       "staged",
       false,
       stale,
       none,
       none,
       "cloud_only",
       "",
       false,
       none,
       none,
       {"offloaded_after_recovery"}},
      {"offloaded file copied back",
       "cloud_only",
       false,
       0,
       kBytes,
       none,
       "available_local",
       "",
       true,
       kBytes,
       none,
       {"local_source_reappeared"}},
      {"another file where it was",
       "cloud_only",
       false,
       0,
       kOther,
       none,
       "failed",
       "local_source_conflict",
       false,
       kOther,
       none,
       {"local_source_conflict:local_source_conflict"}},
      {"offloaded and still gone",
       "cloud_only",
       false,
       0,
       none,
       none,
       "cloud_only",
       "",
       false,
       none,
       none,
       {}},
      {"kept file deleted",
       "available_local",
       true,
       0,
       none,
       none,
       "cloud_only",
       "kept_local_source_missing",
       false,
       none,
       none,
       {"local_source_missing:kept_local_source_missing"}},
      {"kept file present",
       "available_local",
       true,
       0,
       kBytes,
       none,
       "available_local",
       "",
       true,
       kBytes,
       none,
       {}},
      {"restore interrupted before writing",
       "restoring",
       false,
       stale,
       none,
       none,
       "cloud_only",
       "restore_interrupted",
       false,
       none,
       none,
       {"restore_failed_after_recovery:restore_interrupted"}},
      {"restore interrupted after writing",
       "restoring",
       false,
       stale,
       kBytes,
       none,
       "available_local",
       "",
       true,
       kBytes,
       none,
       {"restored_after_recovery"}},
      {"restore left other bytes",
       "restoring",
       false,
       stale,
       kOther,
       none,
       "failed",
       "restore_recovery_mismatch",
       false,
       kOther,
       none,
       {"restore_failed_after_recovery:restore_recovery_mismatch"}},
      {"restore left a shorter file",
       "restoring",
       false,
       stale,
       kBytes.substr(3),
       none,
       "failed",
       "restore_recovery_conflict",
       false,
       kBytes.substr(3),
       none,
       {"restore_failed_after_recovery:restore_recovery_conflict"}},
      {"restore still active",
       "restoring",
       false,
       active,
       none,
       none,
       "restoring",
       "",
       false,
       none,
       none,
       {}},
      {"failed rows are left",
       "failed",
       false,
       stale,
       none,
       kBytes,
       "failed",
       "",
       false,
       none,
       kBytes,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string path = s.root() + "/t.jsonl";
    // Computed by the same function the offload uses, so the file placed here is where a real
    // interrupted run would have left it.
    const std::string pending = pendingSourcePath(path, "t");
    s.AddSession("t", path);
    if (c.source) MustWrite(path, *c.source);
    if (c.pending) MustWrite(pending, *c.pending);
    sqlite::SourceOffload row;
    row.SessionID = "t";
    row.SourceType = "codex";
    row.SourceRoot = s.root();
    row.SourcePath = path;
    row.SourceBytes = static_cast<int64_t>(kBytes.size());
    // The checksum has a "sha256:" prefix here and is bare hex in the test below; recovery has to
    // match the file in both forms.
    row.SourceChecksum = "sha256:" + testing::Sha256Hex(kBytes);
    row.ArtifactIDs = {"remote_t_1"};
    // Only states an offload can leave behind get a pending path. The failed row gets one too, and
    // a file there, to show that recovery leaves both alone even though it could find them.
    row.PendingPath = (std::string(c.state) == "preparing" || std::string(c.state) == "staged" ||
                       std::string(c.state) == "failed")
                          ? pending
                          : "";
    row.State = c.state;
    row.KeepLocal = c.keep_local;
    row.UpdatedAt = s.clock().Now().Add(-c.age);
    ASSERT_TRUE(sqlite::UpsertSourceOffload(s.store(), row).has_value());

    // A single pass has to be enough: the expectations below hold after one Recover.
    auto st = s.MakeEngine().Recover(kRecoverCtx);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const sqlite::SourceOffload got = s.Offload("t");
    EXPECT_EQ(got.State, c.want_state);
    EXPECT_EQ(got.LastErrorCode, c.want_error);
    EXPECT_EQ(got.KeepLocal, c.want_keep_local);
    // Compares content and not just presence, so a pending file that was moved back must arrive
    // with its bytes unaltered.
    EXPECT_EQ(Content(path), c.want_source);
    EXPECT_EQ(Content(pending), c.want_pending);
    EXPECT_EQ(s.AuditActions("t"), c.audits);
    // In this table a row that was left alone keeps its state, has no error and has no audit
    // entry, so any of the three shows that it was settled and must carry the present time.
    const bool changed = got.State != c.state || got.LastErrorCode != "" || !c.audits.empty();
    if (changed) {
      EXPECT_EQ(got.UpdatedAt, s.clock().Now());
    }
    // A completed offload must forget its pending path. Rows that began as cloud-only are skipped,
    // as they were given none.
    if (got.State == "cloud_only" && std::string(c.state) != "cloud_only") {
      EXPECT_EQ(got.PendingPath, "");
    }
  }
}

// The row claims an offload is being prepared while the file is still at its source path, as after
// a crash before the rename.
TEST(RecoverTest, AnActiveOffloadIsBlockedUntilItsQuarterHourHasPassed) {
  Scratch s;
  const std::string path = s.AddBackedUp("t", kBytes);
  sqlite::SourceOffload row;
  row.SessionID = "t";
  row.SourceType = "codex";
  row.SourceRoot = s.root();
  row.SourcePath = path;
  row.SourceBytes = static_cast<int64_t>(kBytes.size());
  row.SourceChecksum = testing::Sha256Hex(kBytes);
  row.PendingPath = pendingSourcePath(path, "t");
  row.State = "preparing";
  // At 5 minutes old the row is still active, so the Recover inside Preview leaves it and the
  // planner reports the session as waiting for recovery.
  row.UpdatedAt = s.clock().Now().Add(-5 * base::kMinute);
  ASSERT_TRUE(sqlite::UpsertSourceOffload(s.store(), row).has_value());
  Policy policy = DefaultPolicy();

  auto preview = s.MakeEngine().Preview(kRecoverCtx, policy);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->Entries[0].Reason, "lifecycle_recovery_required");
  EXPECT_EQ(preview->RecoveringSessions, 1);

  // The row is now 5 + 11 = 16 minutes old, past the 15. The next Preview first marks it failed
  // through Recover and only then judges the entry, so one call shows both results.
  s.clock().Advance(11 * base::kMinute);
  preview = s.MakeEngine().Preview(kRecoverCtx, policy);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(s.Offload("t").LastErrorCode, "offload_interrupted_before_stage");
  // A failed row is judged afresh: the file is still eligible.
  EXPECT_EQ(preview->Entries[0].State, "eligible");
  // The whole path from active row to failed row must leave the source file as it was.
  EXPECT_EQ(MustRead(path), kBytes);
}

}  // namespace
}  // namespace strovia::storageopt
