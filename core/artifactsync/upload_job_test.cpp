// One job at a time against the cloud stand-in: the steps of an upload,
// what each remote state makes of the job, and the failures on the way.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/artifactsync/spool_path.h"
#include "core/artifactsync/upload_parts.h"
#include "core/artifactsync/uploader_testing.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/machine/history.h"
#include "core/machine/identity.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/store/sqlite/store_testing.h"

namespace strovia::artifactsync::internal {
namespace {

using fakes::Fault;
namespace endpoints = fakes::endpoints;
using testing::Hex;
using testing::kMachine;

// Calls uploadJob, pollStatus and applyStatus directly, on one ledger row at a time, with a fake
// cloud behind a real HTTP client. A test usually takes a row from Planned, or from Initiated when
// the cloud should already know the artifact, edits it, stores the edit with Put and then runs the
// step. The results are read back through Job, so what was persisted is checked and not just the
// caller's copy. The state s_, the client and the cloud share one test's lifetime, and clock_
// moves when a test advances it.
class UploadJobTest : public testing::UploaderTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first: MakeState, cloud() and token_ used below all come
    // from it.
    UploaderTest::SetUp();
    s_ = MakeState();
    client_ = NewHTTPClient(cloud().base_url(), token_);
    // The client takes its time from the test clock, so whether a signed operation still has time
    // left does not depend on how fast the test runs.
    client_.Now = [this] { return clock_.Now(); };
  }

  // The job the planner records for a new transcript.
  sqlite::ArtifactUpload Planned(const std::string& name, const std::string& bytes) {
    // Use a new name for each call within a test. The check below expects exactly one row for the
    // path, which is why the looping tests number their files.
    const std::string path = AddTranscript(name, bytes);
    planner p = newPlanner(s_.plannerConfig());
    auto planned = p.plan(ctx_);
    EXPECT_TRUE(planned) << planned.error().message();
    auto jobs = JobsOf("codex", path);
    EXPECT_EQ(jobs.size(), 1u);
    // An empty row is returned when nothing was planned, because EXPECT does not stop the test and
    // back() on an empty vector would be undefined.
    return jobs.empty() ? sqlite::ArtifactUpload{} : jobs.back();
  }
  // The job as the cloud knows it after an initiate, no part sent.
  sqlite::ArtifactUpload Initiated(sqlite::ArtifactUpload job) {
    // Manifest and key are derived from the row just as the tests expect of uploadJob, so a later
    // initiate of the same row repeats this key with the same content.
    auto plan =
        client_.Initiate(ctx_, manifestForJob(kMachine, job), idempotencyKey(job, "initiate"));
    EXPECT_TRUE(plan) << plan.error().message();
    // Just the artifact id is taken over; the state stays as planned. With that id stored,
    // uploadJob asks for the artifact's status before it sends anything.
    if (plan) job.RemoteArtifactID = plan->Artifact.ArtifactID;
    Put(job);
    return job;
  }
  // Repeated requests stay in the list, so comparing the whole vector checks how many requests
  // were made as well as their keys.
  std::vector<std::string> Keys(std::string_view endpoint) {
    std::vector<std::string> out;
    for (const auto& r : cloud().Requests(endpoint)) out.push_back(r.Header("Idempotency-Key"));
    return out;
  }

  // Besides the configuration for the planner, this holds the health and the failures that some
  // tests inspect after a step.
  uploaderState s_;
  HTTPClient client_;
};

TEST_F(UploadJobTest, InitiateSendCompleteWithTheirIdempotencyKeys) {
  const std::string bytes = "{\"a\":1}\n";
  sqlite::ArtifactUpload job = Planned("a.jsonl", bytes);
  // The job is passed by reference and updated in place. The two state checks that follow compare
  // that copy and the stored row, which must agree.
  EXPECT_TRUE(uploadJob(s_, ctx_, client_, job));
  EXPECT_EQ(job.State, "verified");
  EXPECT_EQ(Job(job.ID).State, "verified");
  EXPECT_EQ(cloud().Artifact(job.RemoteArtifactID)->Object, bytes);
  // ASSERT rather than EXPECT, since the next lines index the first part. The 8 bytes fit in one
  // part, so the part's checksum and size equal those of the whole file.
  ASSERT_EQ(job.AcknowledgedParts.size(), 1u);
  EXPECT_EQ(job.AcknowledgedParts[0].Checksum, Hex(bytes));
  EXPECT_EQ(job.AcknowledgedParts[0].Size, static_cast<int64_t>(bytes.size()));
  const std::string prefix = "strovia-artifact-" + job.ID + "-";
  EXPECT_EQ(Keys(endpoints::kArtifactsInitiate), std::vector<std::string>{prefix + "initiate"});
  EXPECT_EQ(Keys(endpoints::kArtifactsComplete), std::vector<std::string>{prefix + "complete"});
  // Operations that are still valid need no renewal, so an undisturbed upload makes no resume
  // request.
  EXPECT_TRUE(cloud().Requests(endpoints::kArtifactsResume).empty());
}

TEST_F(UploadJobTest, EachRemoteStateIsMappedOntoTheJob) {
  const base::Time verified_at = base::Time::Unix(1767340000);
  // The first three fields are what the cloud reports, the rest what the row must hold afterwards.
  // `error_code` is the cloud's own code, while `code` is expected in both LastErrorCode and
  // LastError.
  struct Case {
    std::string remote;
    std::optional<base::Time> verified_at;
    std::string error_code;
    std::string state, code;
    bool spool_removed = false;
  };
  // A state that is not final keeps the row's earlier code unless the cloud sends one: "failed"
  // with "rejected_by_scan" replaces "earlier_code", "expired" with none leaves it. Quarantined is
  // decided by the verification time, verified with it and blocked without. The padded " VERIFYING
  // " shows that case and surrounding spaces are ignored, and an unknown name leads to a retry
  // instead of a guess.
  const Case cases[] = {
      {"verified", verified_at, "", "verified", "", true},
      {"processing", verified_at, "", "verified", "", true},
      {"searchable", verified_at, "", "verified", "", true},
      // Done uploading, but never a copy storage optimization may rely on.
      {"quarantined", verified_at, "", "verified", "quarantined", true},
      {"quarantined", std::nullopt, "checksum_mismatch", "blocked", "checksum_mismatch"},
      {"failed", std::nullopt, "rejected_by_scan", "blocked", "rejected_by_scan"},
      {"expired", std::nullopt, "", "blocked", "earlier_code"},
      {"planned", std::nullopt, "", "planned", "earlier_code"},
      {"uploading", std::nullopt, "", "uploading", "earlier_code"},
      {"uploaded", std::nullopt, "", "uploaded", "earlier_code"},
      {" VERIFYING ", std::nullopt, "", "uploaded", "earlier_code"},
      {"", std::nullopt, "", "uploaded", "earlier_code"},
      {"cancelled", std::nullopt, "", "superseded", ""},
      {"archived_elsewhere", std::nullopt, "", "retrying", "unknown_cloud_state"},
  };
  // The clock is not advanced in this test, so one value serves all cases and an untouched retry
  // time can be compared exactly.
  const base::Time due = clock_.Now().Add(base::kMinute);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("remote state \"" + c.remote + "\"");
    sqlite::ArtifactUpload job = Initiated(Planned("s" + std::to_string(++n) + ".jsonl", "{}\n"));
    const std::string spool = spoolDirectory(data_dir_) + "/" + job.ID + ".bin";
    // The spool file is put there by hand, under the job's id, so that its removal can be seen
    // without running a real upload first.
    Write(spool, "{}\n");
    job.SpoolPath = spool;
    // Both error fields, the retry count and the retry time start out non-empty. Otherwise a field
    // that was cleared could not be told from one that was left alone.
    job.LastErrorCode = job.LastError = "earlier_code";
    job.RetryCount = 2;
    job.NextRetryAt = due;
    Put(job);
    // A refused state change ends the test here, as polling would then check the artifact's
    // previous state against the wrong expectations.
    ASSERT_TRUE(
        cloud().SetArtifactState(job.RemoteArtifactID, c.remote, c.verified_at, c.error_code));

    EXPECT_TRUE(pollStatus(s_, ctx_, client_, job));
    const sqlite::ArtifactUpload stored = Job(job.ID);
    EXPECT_EQ(stored.State, c.state);
    EXPECT_EQ(stored.LastErrorCode, c.code);
    EXPECT_EQ(stored.LastError, c.code);
    // The file goes for superseded rows too, although their case leaves spool_removed false. For
    // "cancelled" this is !false && false, so it must be gone; for "failed" it is !false && true,
    // so it must still be there for another try.
    EXPECT_EQ(std::filesystem::exists(spool), !c.spool_removed && c.state != "superseded");
    // Verified and superseded jobs are finished and must not keep a pending retry. For the others
    // a poll neither sets nor moves the retry time, even when it makes the state "retrying".
    if (c.state == "verified" || c.state == "superseded") {
      EXPECT_EQ(stored.RetryCount, 0);
      EXPECT_TRUE(stored.NextRetryAt.IsZero());
    } else {
      EXPECT_EQ(stored.NextRetryAt, due) << "left as it was";
    }
  }
}

TEST_F(UploadJobTest, AVerifiedStateCountsOnlyForTheJobsOwnBytes) {
  // `state` has a default, so the entries that leave it out are reported as "verified"; one entry
  // sets "searchable" to show that the same check guards that state.
  struct Case {
    std::string name;
    std::string state = "verified";
    std::function<void(Manifest&)> change;
    std::string job_state, code;
  };
  // Checksums are compared without regard to case or a "sha256:" prefix, but value, algorithm and
  // length must all agree. The file here has 8 bytes, so a reported length of 9 is enough to block
  // the job.
  const std::vector<Case> cases = {
      {.name = "as the cloud echoes it",
       .change = [](Manifest&) {},
       .job_state = "verified",
       .code = ""},
      {.name = "the checksum in capitals",
       .change = [](Manifest& m) { m.Checksum.Value = base::ToUpper(m.Checksum.Value); },
       .job_state = "verified",
       .code = ""},
      {.name = "the checksum with its algorithm's prefix",
       .change = [](Manifest& m) { m.Checksum.Value = "sha256:" + m.Checksum.Value; },
       .job_state = "verified",
       .code = ""},
      {.name = "another checksum",
       .change = [](Manifest& m) { m.Checksum.Value = Hex("other bytes"); },
       .job_state = "blocked",
       .code = "verified_artifact_mismatch"},
      {.name = "another length",
       .change = [](Manifest& m) { m.ByteLength += 1; },
       .job_state = "blocked",
       .code = "verified_artifact_mismatch"},
      {.name = "another algorithm",
       .change = [](Manifest& m) { m.Checksum.Algorithm = "md5"; },
       .job_state = "blocked",
       .code = "verified_artifact_mismatch"},
      {.name = "no manifest at all",
       .change = [](Manifest& m) { m = Manifest{}; },
       .job_state = "blocked",
       .code = "verified_artifact_mismatch"},
      {.name = "searchable with another checksum",
       .state = "searchable",
       .change = [](Manifest& m) { m.Checksum.Value = Hex("other bytes"); },
       .job_state = "blocked",
       .code = "verified_artifact_mismatch"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite::ArtifactUpload job =
        Initiated(Planned("v" + std::to_string(++n) + ".jsonl", "{\"v\":1}\n"));
    // No part was sent, so the state is set by hand; without this the cloud would have no finished
    // artifact to report and the manifest check would not be reached.
    ASSERT_TRUE(cloud().SetArtifactState(job.RemoteArtifactID, c.state, clock_.Now(), ""));
    auto status = client_.Status(ctx_, job.RemoteArtifactID);
    ASSERT_TRUE(status) << status.error().message();
    // The manifest is altered between fetching and applying, which is why this test calls
    // applyStatus itself: pollStatus would do both in one go and leave no room for the change.
    c.change(status->Artifact.Manifest);
    applyStatus(s_, job, *status);
    const sqlite::ArtifactUpload stored = Job(job.ID);
    EXPECT_EQ(stored.State, c.job_state);
    EXPECT_EQ(stored.LastErrorCode, c.code);
    if (!c.code.empty()) {
      // A mismatch must show in the uploader's health as well as in the row, under the same code.
      EXPECT_EQ(s_.health.LastError, c.code);
      // Never retried into a verified row by a later upload of its own.
      EXPECT_FALSE(isRetryableCode(c.code));
    }
  }
}

TEST_F(UploadJobTest, TheSameStatusTwiceWritesTheRowOnce) {
  sqlite::ArtifactUpload job = Initiated(Planned("a.jsonl", "{}\n"));
  auto status = client_.Status(ctx_, job.RemoteArtifactID);
  ASSERT_TRUE(status);
  // The first call may change the row and sets the baseline; the second one brings nothing new.
  applyStatus(s_, job, *status);
  const base::Time first = Job(job.ID).UpdatedAt;
  // Without this step a second write would carry the same time as the first and the comparison
  // below could not notice it.
  clock_.Advance(base::kSecond);
  applyStatus(s_, job, *status);
  EXPECT_EQ(Job(job.ID).UpdatedAt, first);
}

TEST_F(UploadJobTest, AnObjectTheCloudLostIsInitiatedAgain) {
  sqlite::ArtifactUpload job = Initiated(Planned("a.jsonl", "{\"a\":1}\n"));
  // The receipt has the right size for the 8-byte file but an ETag and checksum the cloud never
  // gave. If it survived the new initiate, the part would count as sent although the object is
  // gone.
  job.AcknowledgedParts = {
      {.PartNumber = 1, .ETag = "stale", .Checksum = std::string(64, 'f'), .Size = 8}};
  Put(job);
  cloud().InjectFault(endpoints::kArtifactsStatus, Fault::Status(404, "object_missing"));
  EXPECT_TRUE(uploadJob(s_, ctx_, client_, job));
  EXPECT_EQ(job.State, "verified");
  EXPECT_NE(job.AcknowledgedParts.at(0).ETag, "stale") << "the stored parts were forgotten";
  const std::string key = "strovia-artifact-" + job.ID + "-initiate";
  // The first key comes from Initiated, the second from uploadJob. They are equal because the same
  // generation is initiated with the same bytes, so the cloud can answer with the same artifact.
  EXPECT_EQ(Keys(endpoints::kArtifactsInitiate), (std::vector<std::string>{key, key}));

  // A re-initiate that names another artifact is a conflict, never a switch.
  sqlite::ArtifactUpload other = Planned("b.jsonl", "{\"b\":2}\n");
  // The cloud never issued this id, so the initiate that follows the missing object answers with a
  // different one. The row must keep the id it had, as the last check shows.
  other.RemoteArtifactID = "art_from_elsewhere";
  Put(other);
  cloud().InjectFault(endpoints::kArtifactsStatus, Fault::Status(404, "object_missing"));
  EXPECT_FALSE(uploadJob(s_, ctx_, client_, other));
  EXPECT_EQ(Job(other.ID).State, "blocked");
  EXPECT_EQ(Job(other.ID).LastErrorCode, "idempotency_conflict");
  EXPECT_EQ(Job(other.ID).RemoteArtifactID, "art_from_elsewhere");

  // A multipart upload that lost its object is a failure, not a restart.
  sqlite::ArtifactUpload parts = Initiated(Planned("c.jsonl", "{\"c\":3}\n"));
  // A part size of 4 for an 8-byte file marks the upload as multipart, and that alone separates
  // this case from the first one, which starts over.
  parts.PartSize = 4;
  Put(parts);
  cloud().InjectFault(endpoints::kArtifactsStatus, Fault::Status(404, "object_missing"));
  EXPECT_FALSE(uploadJob(s_, ctx_, client_, parts));
  EXPECT_EQ(Job(parts.ID).LastErrorCode, "object_missing");
}

TEST_F(UploadJobTest, AnArtifactTheStatusCannotFindIsResumed) {
  sqlite::ArtifactUpload job = Initiated(Planned("a.jsonl", "{\"a\":1}\n"));
  // The HTTP status is 404 here as well; the error code makes the difference. "object_missing"
  // leads to a new initiate, "not_found" to a resume.
  cloud().InjectFault(endpoints::kArtifactsStatus, Fault::Status(404, "not_found"));
  EXPECT_TRUE(uploadJob(s_, ctx_, client_, job));
  EXPECT_EQ(job.State, "verified");
  EXPECT_EQ(Keys(endpoints::kArtifactsResume),
            std::vector<std::string>{"strovia-artifact-" + job.ID + "-resume"});
}

TEST_F(UploadJobTest, ExpiredOperationsAreRenewedOnce) {
  sqlite::ArtifactUpload job = Planned("a.jsonl", "{\"a\":1}\n");
  // The initiate succeeds but its operations are already expired. The renewal carries the suffix
  // "resume-expired", so it cannot collide with the plain "resume" key used when an artifact is
  // not found.
  cloud().InjectFault(endpoints::kArtifactsInitiate, Fault::Expired());
  EXPECT_TRUE(uploadJob(s_, ctx_, client_, job));
  EXPECT_EQ(job.State, "verified");
  EXPECT_EQ(Keys(endpoints::kArtifactsResume),
            std::vector<std::string>{"strovia-artifact-" + job.ID + "-resume-expired"});

  // Operations that expire 400 ms from now are never sent: two attempts,
  // two renewals, and the job waits with its receipts pending.
  fakes::Options short_lived;
  // Cloud and client both read clock_, which stands still from here on. Renewed operations
  // therefore have the same 400 ms left as the first ones, and renewing cannot help.
  short_lived.clock = &clock_;
  short_lived.signed_url_lifetime = 400 * base::kMillisecond;
  fakes::testing::Running cloud2(short_lived);
  // The second cloud needs a token of its own issuing; token_ was made for the fixture's cloud.
  HTTPClient client2 =
      NewHTTPClient(cloud2.url(), cloud2->IssueToken(fakes::kDefaultAccount, kMachine));
  client2.Now = [this] { return clock_.Now(); };
  sqlite::ArtifactUpload second = Planned("b.jsonl", "{\"b\":2}\n");
  EXPECT_FALSE(uploadJob(s_, ctx_, client2, second));
  EXPECT_EQ(second.State, "retrying");
  EXPECT_EQ(second.LastErrorCode, "part_receipts_pending");
  // Two renewals and no storage request show that the client refuses such operations before
  // sending, and that the job stops asking instead of looping.
  EXPECT_EQ(cloud2->Requests(endpoints::kArtifactsResume).size(), 2u);
  EXPECT_TRUE(cloud2->Requests(endpoints::kStorageUpload).empty());
}

// Hands the part to the cloud short of its last byte, as a reader that
// ended early would.
class ShortClient final : public Client {
 public:
  // Keeps a reference, so the wrapped client has to outlive this one. All calls but Upload are
  // passed on unchanged, so initiate and status still reach the fake cloud.
  explicit ShortClient(Client& inner) : inner_(inner) {}
  base::Result<artifactsync::Status> Cancel(const base::Context& c, std::string_view id,
                                            std::string_view k) override {
    return inner_.Cancel(c, id, k);
  }
  base::Result<artifactsync::Status> Complete(const base::Context& c, std::string_view id,
                                              const std::vector<Receipt>& r,
                                              std::string_view k) override {
    return inner_.Complete(c, id, r, k);
  }
  base::Result<Plan> Initiate(const base::Context& c, const Manifest& m,
                              std::string_view k) override {
    return inner_.Initiate(c, m, k);
  }
  base::Result<Plan> Resume(const base::Context& c, std::string_view id, const std::vector<int>& n,
                            std::string_view k) override {
    return inner_.Resume(c, id, n, k);
  }
  base::Result<artifactsync::Status> Status(const base::Context& c, std::string_view id) override {
    return inner_.Status(c, id);
  }
  base::Result<Receipt> Upload(const base::Context&, const Operation& op,
                               ByteReader& body) override {
    // Needs a ContentLength of at least 1. For the 8-byte file the buffer has room for 7, so the
    // last byte stays unread in the body.
    std::vector<char> buf(static_cast<size_t>(op.ContentLength - 1));
    size_t got = 0;
    // A read may return less than was asked for, so it is repeated until the buffer is full, the
    // body ends or a read fails.
    while (got < buf.size()) {
      auto n = body.Read(std::span<char>(buf.data() + got, buf.size() - got));
      if (!n || *n == 0) break;
      got += *n;
    }
    // The receipt claims the full length although one byte was left behind. The shortfall can thus
    // be noticed just by counting what was read from the body, which is what uploadJob has to do.
    return Receipt{.PartNumber = op.PartNumber, .ETag = "etag", .ByteLength = op.ContentLength};
  }

 private:
  Client& inner_;
};

TEST_F(UploadJobTest, BytesThatDifferFromTheOperationBlockTheJob) {
  sqlite::ArtifactUpload job = Planned("a.jsonl", "{\"a\":1}\n");
  ShortClient short_client(client_);
  EXPECT_FALSE(uploadJob(s_, ctx_, short_client, job));
  const sqlite::ArtifactUpload stored = Job(job.ID);
  EXPECT_EQ(stored.State, "blocked");
  EXPECT_EQ(stored.LastErrorCode, "size_mismatch");
  // The attempt is counted even though the job is blocked and not waiting for a retry.
  EXPECT_EQ(stored.RetryCount, 1);
  // Completing would ask the cloud to verify an object that is known to be short, so the job must
  // stop before that request.
  EXPECT_TRUE(cloud().Requests(endpoints::kArtifactsComplete).empty());
}

TEST_F(UploadJobTest, WhichBlockedAndIncompleteJobsAreTriedAgain) {
  // `initiates` says whether the cloud may hear of the job at all, apart from the state the row
  // ends in.
  struct Case {
    const char* name;
    std::string state, code;
    bool clear_checksum;
    bool initiates;
    std::string after_state, after_code;
  };
  const Case cases[] = {
      {"blocked by a final code stays as it is", "blocked", "checksum_mismatch", false, false,
       "blocked", "checksum_mismatch"},
      {"blocked by a retryable code is initiated again", "blocked", "control_error", false, true,
       "verified", ""},
      {"blocked by a gate is initiated again", "blocked", "machine_forbidden", false, true,
       "verified", ""},
      {"no checksum never reaches the cloud", "hashing", "", true, false, "retrying",
       "manifest_incomplete"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request log outlives a case; clearing it makes the count below belong to this job alone.
    cloud().ClearRequests();
    sqlite::ArtifactUpload job = Planned("j" + std::to_string(++n) + ".jsonl", "{}\n");
    job.State = c.state;
    job.LastErrorCode = job.LastError = c.code;
    // Without a checksum no complete manifest can be built. The job must notice this before the
    // initiate and wait as "retrying".
    if (c.clear_checksum) job.Checksum.clear();
    Put(job);
    const base::Time before = Job(job.ID).UpdatedAt;
    // Moves time on so that a write by uploadJob would show as a changed UpdatedAt.
    clock_.Advance(base::kSecond);
    // The return value is not checked, as it differs between the cases; the requests and the
    // stored row are what count.
    uploadJob(s_, ctx_, client_, job);
    EXPECT_EQ(cloud().Requests(endpoints::kArtifactsInitiate).size(), c.initiates ? 1u : 0u);
    const sqlite::ArtifactUpload stored = Job(job.ID);
    EXPECT_EQ(stored.State, c.after_state);
    EXPECT_EQ(stored.LastErrorCode, c.after_code);
    // True for the first case alone, blocked before and after: a job with a final code is passed
    // over without touching its row.
    if (c.after_state == c.state) {
      EXPECT_EQ(stored.UpdatedAt, before) << "not even written";
    }
  }
}

// A generation planned under the id that leaves the machine out, whose key
// another machine with the same path already used for its own bytes: it
// is sent under this machine's id, and one the cloud refused for that key
// is tried again; one the cloud accepted keeps its id.
TEST_F(UploadJobTest, AJobUnderTheOldIdentityIsSentUnderTheMachines) {
  const std::string bytes = "{\"a\":1}\n";
  sqlite::ArtifactUpload planned = Planned("a.jsonl", bytes);
  const std::string machine_id = planned.ID;
  const std::string old_id = artifactJobID(planned.SourceType, planned.SourceID,
                                           planned.SourceSessionID, planned.Generation);
  ASSERT_NE(old_id, machine_id);
  // Other bytes already sent under the old key (as another machine's
  // would be).
  sqlite::ArtifactUpload other = planned;
  // Takes the old id with different content, 12 bytes instead of 8. From here on the key built
  // from old_id belongs to those bytes, and sending the job under it would be refused.
  other.ID = old_id;
  other.Checksum = Hex("other bytes\n");
  other.ByteLength = 12;
  ASSERT_TRUE(
      client_.Initiate(ctx_, manifestForJob(kMachine, other), idempotencyKey(other, "initiate")));

  sqlite::ArtifactUpload job = planned;
  // Puts the stored row back under the old id, which works because it has not been sent yet.
  // value_or(false) turns a store error into a failed assertion too.
  ASSERT_TRUE(sqlite::RenameUnsentArtifactUpload(*store_, machine_id, old_id).value_or(false));
  job.ID = old_id;
  job.State = "blocked";
  job.LastErrorCode = job.LastError = "idempotency_conflict";
  Put(job);
  EXPECT_TRUE(uploadJob(s_, ctx_, client_, job));
  // uploadJob changes the id in the caller's copy as well, so code holding the job must not go on
  // using an id it saved before the call.
  EXPECT_EQ(job.ID, machine_id);
  EXPECT_EQ(Job(machine_id).State, "verified");
  // The row was renamed, not copied: were the old one left behind, the same generation would be in
  // the ledger twice.
  EXPECT_FALSE(sqlite::GetArtifactUpload(*store_, old_id).has_value());
  // The last request is the one uploadJob made; the one before it is the setup's, under the old
  // id.
  EXPECT_EQ(Keys(endpoints::kArtifactsInitiate).back(),
            "strovia-artifact-" + machine_id + "-initiate");

  // Accepted by the cloud, a row keeps the id it was sent under.
  EXPECT_FALSE(sqlite::RenameUnsentArtifactUpload(*store_, machine_id, old_id).value_or(true));
  EXPECT_TRUE(sqlite::GetArtifactUpload(*store_, machine_id).has_value());
}

TEST_F(UploadJobTest, AJobOfASessionKeptLocalIsBlocked) {
  sqlite::ArtifactUpload job = Planned("a.jsonl", "{}\n");
  // The session is excluded after its job was planned, so the planner cannot have filtered it out.
  // uploadJob has to look at the exclusions itself before the first request.
  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(*store_, {job.SessionID}));
  EXPECT_FALSE(uploadJob(s_, ctx_, client_, job));
  EXPECT_EQ(Job(job.ID).State, "blocked");
  EXPECT_EQ(Job(job.ID).LastErrorCode, "scope_blocked");
  EXPECT_TRUE(cloud().Requests(endpoints::kArtifactsInitiate).empty());
}

}  // namespace
}  // namespace strovia::artifactsync::internal

namespace strovia::artifactsync::internal {
namespace {

// The cloud holds something under this generation's key that it does not
// list as backed up (an upload never finished, by a ledger since lost or by
// another copy): the refusal gives up the generation's number, never the
// machine's id, and the next pass starts the source anew after it.
TEST_F(UploadJobTest, AKeyTheCloudHoldsUnfinishedGivesUpItsNumberNotTheID) {
  // Writes an identity with the test's machine id into the data directory, so that the checks
  // further down can tell whether it was replaced.
  machine::Identity identity = *machine::New();
  identity.ID = kMachine;
  ASSERT_TRUE(machine::Save(machine::Path(data_dir_), identity));
  const sqlite::ArtifactUpload job = Planned("a.jsonl", "{\"a\":1}\n");
  sqlite::ArtifactUpload other = job;
  other.Checksum = Hex("other bytes\n");
  other.ByteLength = 12;
  // Occupies the key with other bytes and stops there: no part is sent and nothing is completed,
  // so the cloud has no verified artifact to offer for it.
  ASSERT_TRUE(
      client_.Initiate(ctx_, manifestForJob(kMachine, other), idempotencyKey(other, "initiate")));

  sqlite::ArtifactUpload sent = job;
  // False means that this job was not uploaded, not that something failed; the empty failure list
  // below confirms the difference.
  EXPECT_FALSE(uploadJob(s_, ctx_, client_, sent));
  EXPECT_EQ(Job(job.ID).State, "superseded");
  EXPECT_EQ(Job(job.ID).LastErrorCode, "another_copy");
  EXPECT_TRUE(s_.failures.empty()) << "nothing failed: the ledger learnt";
  EXPECT_EQ(machine::Load(machine::Path(data_dir_))->ID, kMachine);
  EXPECT_FALSE(machine::SecondCopyFound(data_dir_, kMachine).has_value());
  EXPECT_TRUE(machine::History(data_dir_)->empty());
  // On the conflict, uploadJob asks the cloud what it holds by creating a restore, once, and
  // limited to this machine's id.
  ASSERT_EQ(cloud().Requests(endpoints::kRestoresCreate).size(), 1u);
  EXPECT_TRUE(base::Contains(cloud().Requests(endpoints::kRestoresCreate)[0].body,
                             "\"machineIds\":[\"" + std::string(kMachine) + "\"]"));

  planner p = newPlanner(s_.plannerConfig());
  auto planned = p.plan(ctx_);
  ASSERT_TRUE(planned) << planned.error().message();
  const auto jobs = JobsOf("codex", job.SourcePath);
  ASSERT_EQ(jobs.size(), 2u);
  const sqlite::ArtifactUpload& next = jobs.back();
  // The refused number is not used again. The new generation has parent 0 and a checkpoint
  // starting at byte 0, so it carries the whole file and does not build on the one given up.
  EXPECT_EQ(next.Generation, job.Generation + 1);
  EXPECT_EQ(next.ParentGeneration, 0u);
  EXPECT_EQ(next.ID, machineArtifactJobID(next.SourceType, next.SourceID, next.SourceSessionID,
                                          next.Generation, kMachine));
  EXPECT_TRUE(next.Checkpoint.starts_with("bytes:0:")) << next.Checkpoint;
  sqlite::ArtifactUpload again = next;
  EXPECT_TRUE(uploadJob(s_, ctx_, client_, again));
  EXPECT_EQ(Job(next.ID).State, "verified");
}

// A ledger that lost what it sent (the archive moved aside, or put back
// from an older copy) plans a generation the cloud holds already, refused
// as other bytes under its key: it takes the generations the cloud holds of
// its own machine, as verified, and sends none of them again.
TEST_F(UploadJobTest, ALedgerThatLostGenerationsTakesThemFromTheCloud) {
  const sqlite::ArtifactUpload first = Planned("a.jsonl", "{\"a\":1}\n");
  sqlite::ArtifactUpload sent = first;
  ASSERT_TRUE(uploadJob(s_, ctx_, client_, sent));
  const std::string remote = sent.RemoteArtifactID;
  // Taken before the ledger is emptied, so that any further completed upload would show as a
  // difference.
  const size_t completed = cloud().Requests(endpoints::kArtifactsComplete).size();
  // Removes the rows but leaves the cloud as it is, so the planner starts again at the first
  // generation and arrives at the same job id.
  sqlite::testing::ExecOrDie(*store_, "DELETE FROM artifact_uploads");
  clock_.Advance(base::kSecond);  // a capture time of its own: other bytes to the cloud's key

  planner p = newPlanner(s_.plannerConfig());
  ASSERT_TRUE(p.plan(ctx_));
  sqlite::ArtifactUpload replanned = Job(first.ID);
  ASSERT_EQ(replanned.State, "planned");
  // Returns false because this call uploads nothing, yet the row ends up verified with the
  // artifact id of the first upload.
  EXPECT_FALSE(uploadJob(s_, ctx_, client_, replanned));
  const sqlite::ArtifactUpload learnt = Job(first.ID);
  EXPECT_EQ(learnt.State, "verified");
  EXPECT_EQ(learnt.RemoteArtifactID, remote);
  EXPECT_EQ(learnt.Watermark, first.Watermark) << "the cloud holds this very state";
  EXPECT_EQ(cloud().Requests(endpoints::kArtifactsComplete).size(), completed);
  EXPECT_TRUE(cloud().Requests(endpoints::kStorageUpload).size() == 1u) << "sent once";
  EXPECT_TRUE(s_.failures.empty());

  // The watermark taken over equals that of the unchanged file, so another pass finds nothing to
  // add.
  planner later = newPlanner(s_.plannerConfig());
  ASSERT_TRUE(later.plan(ctx_));
  EXPECT_EQ(JobsOf("codex", first.SourcePath).size(), 1u) << "nothing new to plan";
}

// Sends `file` from byte `start` on as generation `generation` of the job's
// lineage under this machine's key, as another copy of the data directory
// going on with the same session in its own way would; the cloud verifies it.
void SendAsAnotherCopy(HTTPClient& client, sqlite::ArtifactUpload job, uint64_t generation,
                       const std::string& file, size_t start, const base::Time& at) {
  const std::string bytes = file.substr(start);
  const int64_t end = static_cast<int64_t>(file.size());
  job.Generation = generation;
  // A start of 0 means a full file without a parent; any other start continues the generation
  // before. In the test below, generation 2 starts at byte 11, the length of the shared first
  // line, and has parent 1.
  job.ParentGeneration = start == 0 ? 0 : generation - 1;
  job.ID =
      machineArtifactJobID(job.SourceType, job.SourceID, job.SourceSessionID, generation, kMachine);
  // Describes the range sent, then the hash of the whole file and that of its last kTailWindow
  // bytes. A file no longer than the window is hashed from 0, so both hashes are the same.
  job.Checkpoint =
      formatByteCheckpoint(static_cast<int64_t>(start), end, Hex(file),
                           Hex(file.substr(end > kTailWindow ? end - kTailWindow : 0)));
  job.ByteLength = static_cast<int64_t>(bytes.size());
  job.Checksum = Hex(bytes);
  job.CapturedAt = at;
  const base::Context ctx = base::Context::Background();
  // Id, checkpoint, length, checksum and capture time must all be set by now, as the manifest and
  // the key are built from them.
  auto plan = client.Initiate(ctx, manifestForJob(kMachine, job), idempotencyKey(job, "initiate"));
  // ASSERT leaves this helper but not the test that called it, so a failure here is followed by
  // further ones in the caller.
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<Receipt> parts;
  for (const Operation& op : plan->Operations) {
    // The body is all of `bytes` for each operation, which fits files small enough to be planned
    // as a single part.
    StringReader body(bytes);
    auto receipt = client.Upload(ctx, op, body);
    ASSERT_TRUE(receipt) << receipt.error().message();
    // Complete gets the part's checksum along with its receipt, so it is filled in from the bytes
    // that were sent.
    receipt->Checksum = {.Algorithm = "sha256", .Value = Hex(bytes)};
    parts.push_back(*receipt);
  }
  auto done =
      client.Complete(ctx, plan->Artifact.ArtifactID, parts, idempotencyKey(job, "complete"));
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->Artifact.State, "verified");
}

// Another copy of the data directory goes on with a session this copy goes
// on with too. Met for the first time, its generation may be this copy's
// own abandoned history: the ledger records it as another copy's and goes
// on after it, the file sent anew. Met again, grown since: a second copy is
// proven, recorded, the job waits, and no drain sends anything more under
// the id, which stays as it is.
TEST_F(UploadJobTest, AnotherHistoryThatGrowsSinceItWasSeenProvesASecondCopy) {
  machine::Identity identity = *machine::New();
  identity.ID = kMachine;
  ASSERT_TRUE(machine::Save(machine::Path(data_dir_), identity));
  const std::string base = "{\"turn\":1}\n";
  sqlite::ArtifactUpload first = Planned("a.jsonl", base);
  ASSERT_TRUE(uploadJob(s_, ctx_, client_, first));
  const std::string path = first.SourcePath;
  // One pass as the uploader would make it: plan, send the newest row of the path, and return that
  // row as stored. The file has to be written before the call.
  auto plan_and_send = [&]() {
    planner p = newPlanner(s_.plannerConfig());
    EXPECT_TRUE(p.plan(ctx_));
    sqlite::ArtifactUpload job = JobsOf("codex", path).back();
    (void)uploadJob(s_, ctx_, client_, job);  // what it did is read from the ledger
    return Job(job.ID);
  };

  // Theirs first: generation 2 after the shared generation 1.
  const std::string theirs = base + "{\"turn\":\"theirs 2\"}\n";
  // Same machine id, same lineage and same number as the generation this copy will plan next, so
  // the two must collide on the key.
  SendAsAnotherCopy(client_, first, 2, theirs, base.size(), clock_.Now());
  const std::string ours = base + "{\"turn\":\"ours 2\"}\n";
  Write(path, ours);
  const sqlite::ArtifactUpload seen = plan_and_send();
  EXPECT_EQ(seen.Generation, 2u);
  EXPECT_EQ(seen.State, "superseded");
  EXPECT_EQ(seen.LastErrorCode, "another_copy");
  EXPECT_FALSE(machine::SecondCopyFound(data_dir_, kMachine).has_value()) << "seen once only";
  // The file has not changed since the last pass. What is planned now is the content whose number
  // was given up, under generation 3.
  const sqlite::ArtifactUpload anew = plan_and_send();
  EXPECT_EQ(anew.Generation, 3u);
  EXPECT_EQ(anew.State, "verified");
  EXPECT_TRUE(anew.Checkpoint.starts_with("bytes:0:")) << "the file sent anew";
  EXPECT_EQ(cloud().Artifact(anew.RemoteArtifactID)->Object, ours);

  // Theirs grew since: generation 4.
  SendAsAnotherCopy(client_, first, 4, theirs + "{\"turn\":\"theirs 3\"}\n", 0, clock_.Now());
  // Gives the planner something new, so that it plans generation 4 and meets theirs a second time.
  Write(path, ours + "{\"turn\":\"ours 3\"}\n");
  const sqlite::ArtifactUpload proven = plan_and_send();
  EXPECT_EQ(proven.Generation, 4u);
  EXPECT_EQ(proven.State, "blocked");
  EXPECT_EQ(proven.LastErrorCode, "machine_id_shared");
  EXPECT_TRUE(machine::SecondCopyFound(data_dir_, kMachine).has_value());
  EXPECT_EQ(machine::Load(machine::Path(data_dir_))->ID, kMachine) << "never replaced here";
  EXPECT_TRUE(machine::History(data_dir_)->empty());

  const size_t initiated = cloud().Requests(endpoints::kArtifactsInitiate).size();
  // Adds another line so that there is something to send. An unchanged initiate count then shows
  // that the drain held back, not that it had nothing to do.
  Write(path, ours + "{\"turn\":\"ours 3\"}\n{\"turn\":\"ours 4\"}\n");
  // A new Uploader does not share s_, so its skip reason has to come from what the earlier pass
  // recorded on disk.
  Uploader u = NewUploader(MakeConfig());
  u.Drain(ctx_);
  EXPECT_EQ(u.Health().SkipReason, "machine_id_shared");
  EXPECT_EQ(cloud().Requests(endpoints::kArtifactsInitiate).size(), initiated);
}

}  // namespace
}  // namespace strovia::artifactsync::internal
