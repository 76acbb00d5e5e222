/*
 * Exercises restoring an offloaded file, both as one call and step by step. The fixture makes a
 * real offload first, so each test starts from a cloud-only row with its file gone, and a fake
 * native restore holds the bytes. The tests cover the full round trip, refusals before the claim,
 * native failures, wrong bytes, and how failing or completing settles the row from the disk. They
 * check the row, the file and the audit entries as well as the returned errors.
 */
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/storageopt/engine.h"
#include "core/storageopt/storageopt_testing.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {
namespace {

using base::testing::MustRead;
using base::testing::MustWrite;
using testing::Scratch;

const base::Context kRestoreCtx = base::Context::Background();

// A scratch home with one transcript offloaded, its bytes kept by the fake
// cloud of `native`.
struct Offloaded {
  Scratch s;
  testing::FakeNativeRestore native;
  std::string path;
  std::string bytes = "{\"type\":\"session_meta\"}\n{\"type\":\"turn\"}\n";

  // The policy must be enabled before Apply, which otherwise returns without offloading anything.
  // The old file time puts the file behind the cutoff, and the unusual mode lets a later test see
  // that it was recorded and given back.
  Offloaded() {
    s.EnablePolicy();
    path = s.AddBackedUp("t", bytes);
    EXPECT_EQ(::chmod(path.c_str(), 0640), 0);
    testing::SetModTime(path, testing::LongAgo());
    auto r = s.MakeEngine().Apply(kRestoreCtx, "", 0);
    // A limit of 0 selects the default, and this count confirms that the fixture really reached
    // the cloud-only state.
    EXPECT_TRUE(r && r->Offloaded == 1);
    native.cloud["t"] = bytes;
    // Moves time on so that the stamps of a restore differ from those of the offload.
    s.clock().Advance(base::kMinute);
  }
};

TEST(RestoreTest, BringsTheFileBackAndKeepsItLocal) {
  Offloaded o;
  auto restored =
      o.s.MakeEngine().RestoreSession(kRestoreCtx, " t ", "desktop_user", o.native.fn());
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(restored->Row.State, "available_local");
  EXPECT_TRUE(restored->Row.KeepLocal);
  // Must be the time after the fixture's extra minute, so it comes from the restore and not from
  // the offload.
  EXPECT_EQ(restored->Row.RestoredAt, o.s.clock().Now());
  EXPECT_EQ(restored->Native.Bytes, static_cast<int64_t>(o.bytes.size()));
  EXPECT_EQ(MustRead(o.path), o.bytes);
  struct stat st {};
  ASSERT_EQ(::stat(o.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the native restore was given the recorded mode
  EXPECT_EQ(o.s.AuditActions("t"),
            (std::vector<std::string>{"offloaded", "restore_started", "restored"}));

  // Kept local: shown as pinned and never offloaded again by a pass.
  o.s.clock().Advance(base::kMinute);
  auto r = o.s.MakeEngine().Apply(kRestoreCtx, "", 0);
  ASSERT_TRUE(r.has_value());
  // A pinned entry is not eligible, so the pass skips it without counting an attempt.
  EXPECT_EQ(r->Attempted, 0);
  auto preview = o.s.MakeEngine().Preview(kRestoreCtx, *LoadPolicy(o.s.data_dir()));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->Entries[0].State, "pinned");
  EXPECT_EQ(preview->Entries[0].Reason, "kept_on_this_mac");
}

// Each case spoils one condition and must fail in the begin step, before the native restore is
// called. The dangling link shows that the link itself is examined and not its target, so even a
// link to nothing blocks the path.
TEST(RestoreTest, BeginRefusesWhatItCannotClaim) {
  struct Case {
    const char* name;
    std::function<void(Offloaded&)> arrange;
    const char* error;
  } cases[] = {
      {"a file already at the path", [](Offloaded& o) { MustWrite(o.path, "agent's new file"); },
       "restore_destination_exists"},
      {"a dangling link at the path",
       [](Offloaded& o) { ASSERT_EQ(::symlink("/nonexistent", o.path.c_str()), 0); },
       "restore_destination_exists"},
      {"the root no longer configured", [](Offloaded& o) { o.s.sources().clear(); },
       "source_root_not_configured"},
      {"the root now of another agent",
       [](Offloaded& o) { o.s.sources()[0].SourceType = "claude_code"; },
       "source_root_not_configured"},
      {"an unknown session", [](Offloaded&) {}, "source_not_cloud_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offloaded o;
    c.arrange(o);
    // Only the unknown-session case expects this error, so it alone asks for an id that has no
    // row.
    const std::string id = std::string(c.error) == "source_not_cloud_only" ? "nobody" : "t";
    auto restored = o.s.MakeEngine().RestoreSession(kRestoreCtx, id, "desktop_user", o.native.fn());
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().message(), c.error);
    const RestoreStepFailure* step = base::As<RestoreStepFailure>(restored.error());
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->Step, RestoreStep::kBegin);
    EXPECT_EQ(o.native.calls, 0);
    // Read for the fixture's own session even when another id was asked for: a refusal must leave
    // its row as it was.
    EXPECT_EQ(o.s.Offload("t").State, "cloud_only");
  }

  // A second restore of a session being restored is refused as well.
  Offloaded o;
  // The first call moves the row to restoring, so the second finds it no longer cloud-only.
  ASSERT_TRUE(o.s.MakeEngine().BeginRestore(kRestoreCtx, "t", "").has_value());
  auto again = o.s.MakeEngine().BeginRestore(kRestoreCtx, "t", "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "source_not_cloud_only");
}

TEST(RestoreTest, ANativeFailureIsRecordedWithItsCode) {
  // A sentinel lets the test check that the original error can still be found under the wrapping,
  // the code tag and the step failure.
  const base::Error conflict = base::NewSentinel("restore conflict");
  Offloaded o;
  // Checks that the target carries the recorded identity, size, checksum and mode, then fails
  // without writing a file.
  auto failing = [&](const base::Context&,
                     const RestoreTarget& t) -> base::Result<NativeRestoreOutcome> {
    EXPECT_EQ(t.SessionID, "t");
    EXPECT_EQ(t.SourceType, "codex");
    EXPECT_EQ(t.SourceRoot, o.s.root());
    EXPECT_EQ(t.SourcePath, o.path);
    EXPECT_EQ(t.SourceBytes, static_cast<int64_t>(o.bytes.size()));
    EXPECT_EQ(t.SourceChecksum, testing::Sha256Hex(o.bytes));
    EXPECT_EQ(t.ArtifactIDs, std::vector<std::string>{"remote_t_1"});
    EXPECT_EQ(t.SourceMode, 0640u);
    return base::Fail(
        WithRestoreFailureCode(base::Wrap(conflict, "restore native"), "restore_conflict"));
  };
  auto restored = o.s.MakeEngine().RestoreSession(kRestoreCtx, "t", "desktop_user", failing);
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(base::Is(restored.error(), conflict));
  // The text comes from the wrap and the sentinel alone; neither the code tag nor the step payload
  // adds to it.
  EXPECT_EQ(restored.error().message(), "restore native: restore conflict");
  const RestoreStepFailure* step = base::As<RestoreStepFailure>(restored.error());
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->Step, RestoreStep::kNative);
  EXPECT_EQ(step->Code, "restore_conflict");
  const sqlite::SourceOffload row = o.s.Offload("t");
  // Nothing was written to the path, so the row returns to cloud-only and keeps the tagged code.
  EXPECT_EQ(row.State, "cloud_only");
  EXPECT_EQ(row.LastErrorCode, "restore_conflict");
  // The list is not in call order here: the claim is audited before the failure, yet
  // restore_failed is listed first. The clock does not move between the two.
  EXPECT_EQ(o.s.AuditActions("t"),
            (std::vector<std::string>{"offloaded", "restore_failed:restore_conflict",
                                      "restore_started"}));

  // Untagged failures are recorded as "restore_failed"; the row can be
  // restored again afterwards.
  o.s.clock().Advance(base::kMinute);
  auto plain = [](const base::Context&,
                  const RestoreTarget&) -> base::Result<NativeRestoreOutcome> {
    return base::Fail(base::NewError("download failed"));
  };
  restored = o.s.MakeEngine().RestoreSession(kRestoreCtx, "t", "", plain);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(o.s.Offload("t").LastErrorCode, "restore_failed");
  // Succeeds after two failed attempts, since each of them put the row back to cloud-only.
  EXPECT_TRUE(o.s.MakeEngine().RestoreSession(kRestoreCtx, "t", "", o.native.fn()).has_value());
  EXPECT_EQ(MustRead(o.path), o.bytes);
}

// The equal size gets past the size comparison, so only the checksum can reject the file.
// FailRestore then finds a file of the right size with the wrong bytes and marks the row failed
// instead of cloud-only.
TEST(RestoreTest, WrongBytesAreNotAcceptedAsTheFile) {
  Offloaded o;
  o.native.cloud["t"] = std::string(o.bytes.size(), '?');  // same size, other bytes
  auto restored = o.s.MakeEngine().RestoreSession(kRestoreCtx, "t", "desktop_user", o.native.fn());
  ASSERT_FALSE(restored.has_value());
  // The caller sees the reason CompleteRestore gave, while the step failure and the row carry the
  // general completion code.
  EXPECT_EQ(restored.error().message(), "restored_source_mismatch");
  const RestoreStepFailure* step = base::As<RestoreStepFailure>(restored.error());
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->Step, RestoreStep::kComplete);
  EXPECT_EQ(step->Code, "restore_completion_failed");
  const sqlite::SourceOffload row = o.s.Offload("t");
  EXPECT_EQ(row.State, "failed");
  EXPECT_EQ(row.LastErrorCode, "restore_completion_failed");
  EXPECT_FALSE(row.KeepLocal);
}

// The stored code is the one passed in, with two exceptions: a blank one becomes "restore_failed",
// and a file found whole replaces it with "restore_metadata_recovered".
TEST(RestoreTest, FailSettlesFromWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::function<void(Offloaded&)> arrange;
    const char* code;
    const char* state;
    const char* last_error;
    bool keep_local;
  } cases[] = {
      {"nothing written, blank code", [](Offloaded&) {}, "  ", "cloud_only", "restore_failed",
       false},
      {"the whole file in place", [](Offloaded& o) { MustWrite(o.path, o.bytes); }, "restore",
       "available_local", "restore_metadata_recovered", true},
      {"a file of the size but other bytes",
       [](Offloaded& o) { MustWrite(o.path, std::string(o.bytes.size(), '!')); }, "restore",
       "failed", "restore", false},
      {"a partial file", [](Offloaded& o) { MustWrite(o.path, o.bytes.substr(0, 5)); }, "restore",
       "cloud_only", "restore", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offloaded o;
    Engine engine = o.s.MakeEngine();
    // The claim has to come before the file is arranged, because BeginRestore refuses a path that
    // already holds one.
    ASSERT_TRUE(engine.BeginRestore(kRestoreCtx, "t", "").has_value());
    c.arrange(o);
    ASSERT_TRUE(engine.FailRestore(kRestoreCtx, "t", "", c.code).has_value());
    const sqlite::SourceOffload row = o.s.Offload("t");
    EXPECT_EQ(row.State, c.state);
    EXPECT_EQ(row.LastErrorCode, c.last_error);
    EXPECT_EQ(row.KeepLocal, c.keep_local);
    const auto actions = o.s.AuditActions("t");
    // Exactly one failure entry is wanted, and it must carry the code that was stored. That holds
    // even where the whole file was found and the row became local.
    EXPECT_EQ(
        std::count(actions.begin(), actions.end(), std::string("restore_failed:") + c.last_error),
        1);
  }

  // A row that is not being restored is left alone.
  Offloaded o;
  ASSERT_TRUE(o.s.MakeEngine().FailRestore(kRestoreCtx, "t", "", "whatever").has_value());
  EXPECT_EQ(o.s.Offload("t").State, "cloud_only");
  EXPECT_EQ(o.s.Offload("t").LastErrorCode, "");
  // An id without a row is accepted in the same way as a row that is not being restored.
  EXPECT_TRUE(o.s.MakeEngine().FailRestore(kRestoreCtx, "nobody", "", "").has_value());
}

TEST(RestoreTest, CompleteChecksPlaceAndBytes) {
  Offloaded o;
  Engine engine = o.s.MakeEngine();
  // The fixture's row is still cloud-only, so completing before beginning is refused.
  auto early = engine.CompleteRestore(kRestoreCtx, "t", "");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "source_not_restoring");

  ASSERT_TRUE(engine.BeginRestore(kRestoreCtx, "t", "").has_value());
  // One byte too many, 41 instead of 40, is enough for a mismatch.
  MustWrite(o.path, o.bytes + "\n");
  auto longer = engine.CompleteRestore(kRestoreCtx, "t", "");
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message(), "restored_source_mismatch");

  // The bytes are right this time, so the refusal that follows can only come from the root that is
  // no longer configured.
  MustWrite(o.path, o.bytes);
  o.s.sources().clear();
  auto unsafe = o.s.MakeEngine().CompleteRestore(kRestoreCtx, "t", "");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().message(), "restored_source_path_unsafe");
  // Two refused completions have left the state alone; only FailRestore or a later Recover would
  // settle it.
  EXPECT_EQ(o.s.Offload("t").State, "restoring");
}

}  // namespace
}  // namespace strovia::storageopt
