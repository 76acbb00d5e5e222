// How failures land on jobs and in the health: codes, back-off, quota,
// closed gates and the way back, and the texts the daemon reads.
#include <filesystem>

#include <gmock/gmock.h>

#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/spool_path.h"
#include "core/artifactsync/uploader_testing.h"
#include "core/base/text.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {
namespace {

using fakes::Fault;
namespace endpoints = fakes::endpoints;
using testing::kMachine;

// Builds a client error in the planning stage with no status code set; tests that need a status
// code construct ClientError themselves.
base::Error ClientErr(std::string code, bool retryable) {
  return NewClientError(
      ClientError{.Code = std::move(code), .Retryable = retryable, .Stage = "planning"});
}

// Runs each test on a fresh uploader state over the ledger, clock and data directory of
// UploaderTest. The state is made after the base SetUp, because MakeState draws on what that
// prepares.
class UploadErrorsTest : public testing::UploaderTest {
 protected:
  void SetUp() override {
    UploaderTest::SetUp();
    s_ = MakeState();
  }
  // Stores a growing-log job and returns a copy of it. The copy and the row part ways from then
  // on: a field changed afterwards reaches the ledger only through Put, or through the function
  // under test saving the job. Source and session ids derive from the id, so two rows belong to
  // one lineage only when a test makes them share these.
  sqlite::ArtifactUpload Row(const std::string& id, const std::string& state,
                             const std::string& remote = "") {
    sqlite::ArtifactUpload j;
    j.ID = id;
    j.SourceType = "codex";
    j.SourceRoot = roots_["codex"];
    j.SourcePath = roots_["codex"] + "/" + id + ".jsonl";
    j.SourceID = "src-" + id;
    j.SourceSessionID = "ss-" + id;
    j.Generation = 1;
    j.Kind = "growing_log_segment";
    j.Coverage = "segment";
    // A well-formed SHA-256 length, and not empty, so a test can tell whether a resume kept the
    // checksum or cleared it.
    j.Checksum = std::string(64, 'a');
    j.State = state;
    j.RemoteArtifactID = remote;
    j.UpdatedAt = clock_.Now();
    Put(j);
    return j;
  }
  uploaderState s_;
};

TEST(RetryDelay, DoublesFromFiveSecondsToFiveMinutes) {
  // Retry 6 waits 5 * 2^5 = 160 s; retry 7 would reach 320 s and is cut to 300. Doubling stops
  // once the limit is passed, so a count of 60 cannot overflow the duration.
  const std::pair<int64_t, int64_t> table[] = {{1, 5},   {2, 10},  {3, 20},   {4, 40},  {5, 80},
                                               {6, 160}, {7, 300}, {10, 300}, {60, 300}};
  for (const auto& [count, seconds] : table) {
    SCOPED_TRACE(count);
    EXPECT_EQ(retryDelay(count), seconds * base::kSecond);
  }
}

TEST(SafeCodes, OnlyShortPlainCodesAreStored) {
  // Covers each source of a code: a client error, a planner error, the wrapped disk-pressure error
  // and an untyped one. The URL fails on characters such as the colon and slash, the bearer text
  // on its space, and the 65 letters on length, since 64 is the longest code accepted.
  const std::pair<base::Error, std::string> table[] = {
      {ClientErr("quota_exceeded", true), "quota_exceeded"},
      {newPlannerError("spool_unavailable", true, base::NewError("open /x: denied")),
       "spool_unavailable"},
      {base::Wrap(errDiskPressure, "spool"), "disk_pressure"},
      {base::NewError("database is locked"), "artifact_sync_failed"},
      // What a server sends as its code is shown only when it is a plain code.
      {ClientErr("see https://objects.example/part?X-Signature=abc&Expires=1", false),
       "artifact_sync_failed"},
      {ClientErr("Bearer sat_0123456789", false), "artifact_sync_failed"},
      {ClientErr(std::string(65, 'x'), false), "artifact_sync_failed"},
  };
  for (const auto& [err, code] : table) {
    SCOPED_TRACE(err.message());
    EXPECT_EQ(safeErrorCode(err), code);
  }
  // Nor a code that holds the bearer token.
  EXPECT_EQ(safeErrorCode(ClientErr("sat_0123456789", false), "sat_0123456789"),
            "artifact_sync_failed");
  // An error of neither known type counts as retryable, while a planner error keeps its own flag
  // even when wrapped in another error.
  EXPECT_TRUE(isRetryableError(base::NewError("database is locked")));
  EXPECT_FALSE(isRetryableError(base::Wrap(newPlannerError("machine_required", false), "plan")));
}

TEST_F(UploadErrorsTest, RetryableFailuresBackOffAndOthersBlock) {
  sqlite::ArtifactUpload job = Row("a", "planned");
  // The clock stands still in this loop, so each expected time is the same now plus the delay. The
  // job object is passed in again each round, which is how its retry count climbs from 1 to 10.
  const base::Duration expected[] = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300};
  for (base::Duration seconds : expected) {
    recordJobError(s_, ctx_, &job, ClientErr("control_unavailable", true));
    const sqlite::ArtifactUpload stored = Job("a");
    EXPECT_EQ(stored.State, "retrying");
    EXPECT_EQ(stored.NextRetryAt, clock_.Now().Add(seconds * base::kSecond))
        << "retry " << stored.RetryCount;
  }
  EXPECT_EQ(Job("a").RetryCount, 10);

  // A final refusal still counts as an attempt, hence 11, but clears the retry time because a
  // blocked job waits for no clock.
  recordJobError(s_, ctx_, &job, ClientErr("direct_upload_forbidden", false));
  EXPECT_EQ(Job("a").State, "blocked");
  EXPECT_TRUE(Job("a").NextRetryAt.IsZero());
  EXPECT_EQ(Job("a").RetryCount, 11);
  EXPECT_EQ(s_.health.LastError, "direct_upload_forbidden");

  // Anything that is not a cloud or planning failure is stored as the
  // generic code and retried.
  sqlite::ArtifactUpload plain = Row("b", "planned");
  // The message holds a local path. Both error fields must show the generic code instead, so that
  // no path reaches the ledger.
  recordJobError(s_, ctx_, &plain, base::NewError("disk I/O error at /home/u/.strovia"));
  EXPECT_EQ(Job("b").State, "retrying");
  EXPECT_EQ(Job("b").LastErrorCode, "artifact_sync_failed");
  EXPECT_EQ(Job("b").LastError, "artifact_sync_failed");
}

TEST_F(UploadErrorsTest, QuotaRefusals) {
  // Before the cloud knows the job: planned again in 5 s, no back-off, and
  // the refusal stays on the row and in the health until an upload goes
  // through.
  sqlite::ArtifactUpload fresh = Row("fresh", "planned");
  // Set only on the copy. Under the normal back-off this would become retry 4 with a 40 s wait, so
  // a count of 0 and a wait of 5 s prove that the quota branch was taken.
  fresh.RetryCount = 3;
  recordJobError(s_, ctx_, &fresh, ClientErr("quota_exceeded", true));
  EXPECT_EQ(Job("fresh").State, "planned");
  EXPECT_EQ(Job("fresh").RetryCount, 0);
  EXPECT_EQ(Job("fresh").LastErrorCode, "quota_exceeded");
  EXPECT_EQ(Job("fresh").LastError, "quota_exceeded");
  EXPECT_EQ(Job("fresh").NextRetryAt, clock_.Now().Add(5 * base::kSecond));
  EXPECT_EQ(s_.health.LastError, "quota_exceeded");
  // The health is computed anew from the rows here, so the refusal survives only because the
  // requeue left the code on the row.
  refreshHealth(s_, ctx_);
  EXPECT_EQ(s_.health.LastError, "quota_exceeded") << "the latest job's refusal";
  EXPECT_THAT(healthMetadata(s_.health),
              ::testing::Contains(::testing::Pair("artifact_sync_last_error", "quota_exceeded")));

  // On a resume the normal back-off applies.
  sqlite::ArtifactUpload known = Row("known", "uploading", "art_1");
  // The remote id alone makes the difference: with one set, the same refusal skips the requeue and
  // counts as retry 1.
  recordJobError(s_, ctx_, &known, ClientErr("quota_exceeded", true));
  EXPECT_EQ(Job("known").State, "retrying");
  EXPECT_EQ(Job("known").RetryCount, 1);

  // The back-log of one lineage: the older generation goes, the newest is
  // planned again at once.
  sqlite::ArtifactUpload g1 = Row("g1", "retrying");
  sqlite::ArtifactUpload g2 = Row("g2", "retrying");
  // Both rows get the same source and session, which makes them two generations of one lineage.
  // The retry time a minute ahead shows that the backlog step does not wait for it.
  for (auto* g : {&g1, &g2}) {
    g->SourceID = "src-lineage";
    g->SourceSessionID = "ss";
    g->LastErrorCode = "quota_exceeded";
    g->RetryCount = 4;
    g->NextRetryAt = clock_.Now().Add(base::kMinute);
  }
  g2.Generation = 2;
  Put(g1);
  Put(g2);
  std::vector<sqlite::ArtifactUpload> jobs = {g1, g2};
  reconcileQuotaBacklog(s_, jobs);
  EXPECT_EQ(Job("g1").State, "superseded");
  EXPECT_EQ(Job("g2").State, "planned");
  EXPECT_EQ(Job("g2").RetryCount, 0);
  // No wait at all here, unlike the 5 s given to a job that has just been refused.
  EXPECT_TRUE(Job("g2").NextRetryAt.IsZero());
  // The vector holds its own copies of the rows, so it must be updated along with the ledger;
  // otherwise a drain would go on working with the old state.
  EXPECT_EQ(jobs[1].State, "planned") << "the drain's list sees the change";
}

TEST_F(UploadErrorsTest, ARevokedMachineIsMarkedAndDropsTheLogin) {
  sqlite::ArtifactUpload job = Row("a", "planned");
  recordJobError(s_, ctx_, &job,
                 NewClientError(ClientError{
                     .Code = "machine_revoked", .Retryable = false, .StatusCode = 401}));
  EXPECT_TRUE(s_.machineRevoked);
  EXPECT_TRUE(s_.credentialRevoked);
  EXPECT_TRUE(sqlite::ArtifactMachineRevoked(*store_, kMachine).value_or(false));

  // A second state is needed because both flags are already set on the first. A forbidden machine
  // stops the uploads but keeps the login; only a revoked one drops it.
  uploaderState other = MakeState();
  sqlite::ArtifactUpload b = Row("b", "planned");
  recordJobError(other, ctx_, &b, ClientErr("machine_forbidden", false));
  EXPECT_TRUE(other.machineRevoked);
  EXPECT_FALSE(other.credentialRevoked);
}

TEST_F(UploadErrorsTest, FinishedJobsAreNeverTouchedByErrors) {
  sqlite::ArtifactUpload done = Row("done", "processing", "art_1");
  const sqlite::ArtifactUpload before = Job("done");
  // Time moves on so that any write to the finished row would show as a later UpdatedAt.
  clock_.Advance(base::kSecond);
  recordJobError(s_, ctx_, &done, ClientErr("control_unavailable", true));
  EXPECT_EQ(Job("done").State, "processing");
  EXPECT_EQ(Job("done").UpdatedAt, before.UpdatedAt);
}

TEST_F(UploadErrorsTest, AClosedGateBlocksAndEmptiesTheSpoolAndItsOpeningResumes) {
  const std::string spool = spoolDirectory(data_dir_);
  sqlite::ArtifactUpload projection = Row("proj", "planned");
  projection.Kind = "source_native_projection";
  // The file lies inside the spool directory and the row points to it, so blocking has to remove
  // the file and clear the path as well.
  projection.SpoolPath = spool + "/proj.bin";
  Write(projection.SpoolPath, "bytes");
  Put(projection);
  Row("retrying", "retrying");
  sqlite::ArtifactUpload remote = Row("remote", "uploading", "art_9");
  Row("verified", "verified", "art_8");
  Row("cancelled", "blocked");
  sqlite::ArtifactUpload cancelled = Job("cancelled");
  cancelled.LastErrorCode = "cancelled";
  Put(cancelled);
  // No row names this file, so the walk over the jobs cannot remove it; only the spool clean-up
  // that follows does.
  Write(spool + "/stray.tmp", "left over");

  blockAndClean(s_, ctx_, "sync_disabled");
  auto ledger = Ledger();
  // The cancelled row is in the list because blocking overwrites the code of every unfinished job,
  // whatever it was blocked for before.
  for (const char* id : {"proj", "retrying", "remote", "cancelled"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ledger[id].State, "blocked");
    EXPECT_EQ(ledger[id].LastErrorCode, "sync_disabled");
    EXPECT_TRUE(ledger[id].NextRetryAt.IsZero());
  }
  EXPECT_EQ(ledger["verified"].State, "verified");
  EXPECT_EQ(ledger["proj"].SpoolPath, "");
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  // The closed gate is written over whatever state the refreshed health worked out from the rows.
  EXPECT_EQ(s_.health.State, "blocked");
  EXPECT_EQ(s_.health.SkipReason, "sync_disabled");

  // The gate opens: everything goes back to work; the projection whose spool
  // is gone goes back to the planner, and the cloud's copy decides for one
  // it already holds.
  sqlite::ArtifactUpload uploaded_proj = Row("uploaded_proj", "blocked", "art_7");
  uploaded_proj.Kind = "source_native_projection";
  uploaded_proj.LastErrorCode = "consent_required";
  Put(uploaded_proj);
  // A checksum mismatch is not a gate, so opening one must leave this job blocked.
  sqlite::ArtifactUpload final_code = Row("final", "blocked");
  final_code.LastErrorCode = "checksum_mismatch";
  Put(final_code);
  // Blocking replaced this row's code with the gate's, so the cancelled code is put back to reach
  // the branch that supersedes such jobs.
  Put([&] {
    auto c = Job("cancelled");
    c.LastErrorCode = "cancelled";
    return c;
  }());

  resumeRecoverableBlockedJobs(s_, ctx_);
  ledger = Ledger();
  // The remote job returns to planned although it has a remote id, because a growing log is read
  // from its source and needs no spool file.
  for (const char* id : {"proj", "retrying", "remote"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ledger[id].State, "planned");
    EXPECT_EQ(ledger[id].RetryCount, 0);
    EXPECT_EQ(ledger[id].LastErrorCode, "");
  }
  // Checksum and length described the deleted spool file. They are cleared so that the planner
  // works them out for the new one.
  EXPECT_EQ(ledger["proj"].Checksum, "");
  EXPECT_EQ(ledger["proj"].ByteLength, 0);
  EXPECT_EQ(ledger["retrying"].Checksum, std::string(64, 'a'));
  EXPECT_EQ(ledger["uploaded_proj"].State, "uploaded");
  EXPECT_EQ(ledger["cancelled"].State, "superseded");
  EXPECT_EQ(ledger["final"].State, "blocked");
}

TEST_F(UploadErrorsTest, ProjectionsThatCanNoLongerBeFinished) {
  HTTPClient client = NewHTTPClient(cloud().base_url(), token_);
  auto plan = client.Initiate(ctx_, fakes::testing::ManifestFor("abc", kMachine), "k1");
  ASSERT_TRUE(plan);
  auto plan2 = client.Initiate(ctx_, fakes::testing::ManifestFor("abcd", kMachine, "s2"), "k2");
  ASSERT_TRUE(plan2);
  for (auto [id, artifact, state] : {std::tuple{"waiting", plan->Artifact, "verifying"},
                                     std::tuple{"done", plan2->Artifact, "verified"}}) {
    const std::string remote = artifact.ArtifactID;
    // Uploaded, with a remote id and no spool path: together with the projection kind set next,
    // these are the conditions for the recovery pass to ask about a job.
    sqlite::ArtifactUpload j = Row(id, "uploaded", remote);
    j.Kind = "source_native_projection";
    // The job of the very bytes the cloud holds.
    j.Checksum = artifact.Manifest.Checksum.Value;
    // Checksum and length must both equal the manifest's, or the verified artifact would be
    // blocked as a mismatch instead of finishing the job.
    j.ByteLength = artifact.Manifest.ByteLength;
    Put(j);
    ASSERT_TRUE(cloud().SetArtifactState(
        remote, state,
        state == std::string("verified") ? std::optional<base::Time>(clock_.Now()) : std::nullopt));
  }
  reconcileUnverifiedRecoveryJobs(s_, ctx_, client);
  // Verifying maps to uploaded first. As no local copy is left to send again, the job is then
  // blocked with the code that asks for a new spool file.
  EXPECT_EQ(Job("waiting").State, "blocked");
  EXPECT_EQ(Job("waiting").LastErrorCode, "spool_regeneration_required");
  EXPECT_EQ(Job("done").State, "verified");
}

TEST_F(UploadErrorsTest, HealthMetadataAndStatusLine) {
  refreshHealth(s_, ctx_);
  EXPECT_EQ(s_.health.State, "idle");
  EXPECT_EQ(statusLine(s_.health),
            "artifact backup: state=idle planned=0 hashing=0 uploading=0 confirming=0 verified=0 "
            "blocked=0 "
            "retrying=0 threads=0/0 thread_uploading=0 thread_confirming=0 thread_queued=0 "
            "thread_attention=0");
  EXPECT_EQ(healthMetadata(s_.health).size(), 21u);

  // The status line adds verified and searchable together, giving 2, while the metadata further
  // down reports them as 1 and 1. The uploaded row counts as confirming.
  Row("a", "verified", "art_1");
  Row("b", "searchable", "art_2");
  Row("c", "uploaded", "art_3");
  sqlite::ArtifactUpload blocked = Row("d", "blocked");
  blocked.LastErrorCode = blocked.LastError = "checksum_mismatch";
  // The later time makes the blocked row the newest, so that its error is the one the health
  // reports.
  clock_.Advance(base::kSecond);
  blocked.UpdatedAt = clock_.Now();
  Put(blocked);
  s_.health.SkipReason = "login_required";
  refreshHealth(s_, ctx_);
  EXPECT_EQ(statusLine(s_.health),
            "artifact backup: state=blocked planned=0 hashing=0 uploading=0 confirming=1 "
            "verified=2 blocked=1 "
            "retrying=0 threads=0/0 thread_uploading=0 thread_confirming=0 thread_queued=0 "
            "thread_attention=0 "
            "skipped=login_required");
  const schema::StringMap m = healthMetadata(s_.health);
  EXPECT_EQ(m.at("artifact_sync_state"), "blocked");
  EXPECT_EQ(m.at("artifact_sync_verified"), "1");
  EXPECT_EQ(m.at("artifact_sync_searchable"), "1");
  EXPECT_EQ(m.at("artifact_sync_last_error"), "checksum_mismatch");
  EXPECT_EQ(m.at("artifact_sync_skip_reason"), "login_required");

  // Without thread progress the thread keys are left out.
  s_.health.ThreadProgressKnown = false;
  const schema::StringMap short_map = healthMetadata(s_.health);
  EXPECT_EQ(short_map.size(), 12u);
  EXPECT_EQ(short_map.count("artifact_sync_thread_total"), 0u);
  EXPECT_FALSE(base::Contains(statusLine(s_.health), "threads="));
}

}  // namespace
}  // namespace strovia::artifactsync::internal
