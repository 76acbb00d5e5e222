// Whole drains against the cloud stand-in: what gets uploaded, in what
// order, behind which gates, and what the daemon reads afterwards.
#include "core/artifactsync/uploader.h"

#include <filesystem>
#include <set>
#include <thread>

#include "core/artifactsync/cline_tar.h"
#include "core/artifactsync/spool_path.h"
#include "core/artifactsync/upload_parts.h"
#include "core/artifactsync/uploader_testing.h"
#include "core/base/text.h"
#include "core/machine/history.h"
#include "core/machine/identity.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "tests/support/wait.h"

namespace strovia::artifactsync::internal {
namespace {

using testing::Hex;
using testing::kMachine;
using testing::UploaderTest;

using testing::StringSink;

// Counts the entries ending in ".bin" or ".tmp", so a temporary file left by a spool write that
// did not finish shows up as well as a finished one. A spool directory that does not exist sets ec
// and yields an empty range, so the answer is then 0 and not an exception.
size_t SpoolFiles(const std::string& data_dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(spoolDirectory(data_dir), ec)) {
    if (e.path().extension() == ".bin" || e.path().extension() == ".tmp") ++n;
  }
  return n;
}

TEST_F(UploaderTest, EveryKindOfSourceIsUploadedAndVerified) {
  const std::string transcript_bytes =
      "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\"}}\n{\"b\":2}\n";
  const std::string transcript = AddTranscript("t1.jsonl", transcript_bytes);
  const std::string task = AddClineTask("1767340000000");
  const std::string legacy = AddOpenCodeLegacySession();
  struct Source {
    std::string type, path, kind, hint, content_type;
  };
  std::vector<Source> sources = {
      {"codex", transcript, "growing_log_segment", "codex-v7", "application/x-ndjson"},
      {"cline", task, "source_native_projection", "cline:cline-v1", "application/x-tar"},
      {"opencode", legacy, "source_native_projection", "opencode_legacy:opencode-legacy-json-v1",
       "application/json"},
      {"hermes", AddDatabase("hermes", testing::kHermesDB), "source_native_projection",
       "hermes:source-native-projection", "application/json"},
      {"conductor", AddDatabase("conductor", testing::kConductorDB), "source_native_projection",
       "conductor:source-native-projection", "application/json"},
      {"t3_code", AddDatabase("t3_code", testing::kT3CodeDB), "source_native_projection",
       "t3_code:source-native-projection", "application/json"},
      {"opencode", AddDatabase("opencode", testing::kOpenCodeDB), "source_native_projection",
       "opencode:source-native-projection", "application/json"},
  };

  Config config = MakeConfig();
  // The seven sources have to finish in the single drain below, so the limit must not be smaller
  // than their number.
  config.MaxJobs = 16;
  Uploader u = NewUploader(config);
  u.Drain(ctx_);

  for (const Source& src : sources) {
    SCOPED_TRACE(src.type + " " + src.path);
    auto jobs = JobsOf(src.type, src.path);
    ASSERT_EQ(jobs.size(), 1u);
    const sqlite::ArtifactUpload& job = jobs[0];
    EXPECT_EQ(job.State, "verified");
    EXPECT_EQ(job.Kind, src.kind);
    EXPECT_EQ(job.ParserHint, src.hint);
    EXPECT_EQ(job.ContentType, src.content_type);
    EXPECT_EQ(job.LastErrorCode, "");
    EXPECT_TRUE(job.SpoolPath.empty()) << "a verified job keeps no spool file";
    auto remote = cloud().Artifact(job.RemoteArtifactID);
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->State, "verified");
    // Length and checksum are taken from the bytes the cloud received and compared with the
    // ledger, which shows that the row describes what was sent and not merely what was planned.
    EXPECT_EQ(static_cast<int64_t>(remote->Object.size()), job.ByteLength);
    EXPECT_EQ(Hex(remote->Object), job.Checksum);
    // The cline projection is a tar archive and the codex transcript is raw lines, so neither
    // carries the JSON snapshot marker. The other projections do.
    if (src.kind == "source_native_projection" && src.type != "cline") {
      EXPECT_TRUE(base::Contains(remote->Object, "strovia_source_snapshot_v1"));
    }
  }
  EXPECT_EQ(cloud().Artifact(JobsOf("codex", transcript)[0].RemoteArtifactID)->Object,
            transcript_bytes);
  // The tar is built a second time from the same task and compared byte for byte. This holds as
  // long as writeClineProjection gives identical output for an unchanged task; anything varying in
  // it, such as the time of writing, would break the comparison.
  StringSink tar;
  ASSERT_TRUE(writeClineProjection(tar, task));
  EXPECT_EQ(cloud().Artifact(JobsOf("cline", task)[0].RemoteArtifactID)->Object, tar.data);
  EXPECT_EQ(SpoolFiles(data_dir_), 0u);

  const Health h = u.Health();
  EXPECT_EQ(h.State, "verified");
  EXPECT_EQ(h.Verified, static_cast<int64_t>(sources.size()));
  EXPECT_EQ(h.SkipReason, "");
  EXPECT_EQ(h.LastSuccess, clock_.Now());
  EXPECT_TRUE(h.ThreadProgressKnown);
  EXPECT_EQ(h.ThreadBackedUp, h.ThreadTotal);
}

// Complete JSON lines, exactly n bytes (n of 64 or more).
std::string Lines(size_t n) {
  std::string s;
  // Numbered lines are added while more than 64 bytes are still to fill. Such a line takes 23
  // bytes plus the digits of its number, so room for the closing pad line remains after the last
  // one.
  for (size_t i = 0; s.size() + 64 < n; ++i)
    s += fmt::format("{{\"seq\":{},\"text\":\"line\"}}\n", i);
  // The pad line has 11 bytes around its x's, 8 before and 3 after, newline included. For n = 1000
  // the loop stops at 940 bytes (10 lines of 24, then 28 of 25), leaving 49 x's: 940 + 49 + 11 =
  // 1000. With an n below 11 the unsigned subtraction would wrap.
  return s + "{\"pad\":\"" + std::string(n - s.size() - 11, 'x') + "\"}\n";
}

// The small head goes up first as generation 1, so that the 12 MiB appended afterwards form a
// segment of their own. This checks the split into parts and the starting offset of a later
// segment in one go.
TEST_F(UploaderTest, TwelveMiBGoUpInThreePartsOverOneConnection) {
  const std::string head = Lines(1000);
  const std::string path = AddTranscript("big.jsonl", head);
  Uploader u = NewUploader(MakeConfig());
  u.Drain(ctx_);
  ASSERT_EQ(JobsOf("codex", path).size(), 1u);
  ASSERT_EQ(JobsOf("codex", path)[0].State, "verified");

  const std::string tail = Lines(12 << 20);
  Write(path, head + tail);
  clock_.Advance(31 * base::kSecond);
  // Forgets the requests of the first drain, which would otherwise count towards the PUTs and
  // ports checked at the end.
  cloud().ClearRequests();
  u.Drain(ctx_);

  auto jobs = JobsOf("codex", path);
  ASSERT_EQ(jobs.size(), 2u);
  const sqlite::ArtifactUpload& g2 = jobs[1];
  EXPECT_EQ(g2.State, "verified");
  EXPECT_EQ(g2.ByteLength, 12 << 20);
  EXPECT_EQ(g2.PartSize, 5242880);
  ASSERT_EQ(g2.AcknowledgedParts.size(), 3u);
  // 12 MiB is 12582912 bytes. Two full parts cover 10485760 of them, so the third holds the
  // remaining 2097152, and its checksum is that of the tail from offset 10485760 on.
  EXPECT_EQ(g2.AcknowledgedParts[2].Size, (12 << 20) - 2 * 5242880);
  EXPECT_EQ(g2.AcknowledgedParts[2].Checksum, Hex(tail.substr(2 * 5242880)));
  auto remote = cloud().Artifact(g2.RemoteArtifactID);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->PartsReceived, (std::vector<int>{1, 2, 3}));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 12 MiB strings, as EXPECT_EQ
  // would.
  EXPECT_TRUE(remote->Object == tail) << "the segment starts where the first one ended";

  // One HTTP session for the whole drain: every request, the three PUTs
  // included, came over one connection.
  std::set<int> ports;
  // The client's port stands for its connection: a request sent over a second simultaneous
  // connection would add another port to the set.
  for (const auto& r : cloud().Requests()) ports.insert(r.remote_port);
  EXPECT_EQ(cloud().Requests(fakes::endpoints::kStorageUpload).size(), 3u);
  EXPECT_EQ(ports.size(), 1u);
}

// With both limits at 1, a drain that verifies a job has also reached its limit, and the next
// drain may work without the clock moving. The drain that finds nothing to do ends that run and
// starts the wait.
TEST_F(UploaderTest, WorkHappensOncePerIntervalUnlessALimitWasReachedWithProgress) {
  AddTranscript("a.jsonl", "{\"a\":1}\n");
  AddTranscript("b.jsonl", "{\"b\":1}\n");
  Config config = MakeConfig();
  config.MaxJobs = 1;
  config.DrainJobLimit = 1;
  Uploader u = NewUploader(config);
  auto verified = [&] {
    int n = 0;
    for (auto& [id, j] : Ledger()) n += j.State == "verified";
    return n;
  };
  u.Drain(ctx_);
  EXPECT_EQ(verified(), 1);
  u.Drain(ctx_);  // one attempt, with progress: at once again
  EXPECT_EQ(verified(), 2);
  u.Drain(ctx_);  // the limit was reached with progress once more
  // Taken after the third drain, since that one still works and may send requests. The fourth is
  // the one that must add none.
  const size_t requests = cloud().Requests().size();
  const auto ledger = Ledger();
  u.Drain(ctx_);  // nothing was attempted: within the interval
  EXPECT_EQ(cloud().Requests().size(), requests);
  for (auto& [id, j] : Ledger()) EXPECT_EQ(j.UpdatedAt, ledger.at(id).UpdatedAt);
  EXPECT_EQ(u.Health().Verified, 2);

  // Attempts without progress wait for the interval.
  AddTranscript("c.jsonl", "{\"c\":1}\n");
  clock_.Advance(31 * base::kSecond);
  // The attempt at c now fails at initiate. The limit of one job is reached again, but without
  // progress, so the drain that follows must leave the cloud alone until the interval has passed.
  cloud().InjectFault(fakes::endpoints::kArtifactsInitiate, fakes::Fault::Status(503), 5);
  u.Drain(ctx_);
  const size_t after_failure = cloud().Requests().size();
  u.Drain(ctx_);
  EXPECT_EQ(cloud().Requests().size(), after_failure);
}

TEST_F(UploaderTest, GatesStopTheDrainBeforeAnythingIsSent) {
  const std::string path = AddTranscript("a.jsonl", "{\"a\":1}\n");
  // Plans without an uploader, so that a "planned" job is already in the ledger when the first
  // gate closes and the effect of a gate on existing work can be seen.
  planner p = newPlanner(MakeState().plannerConfig());
  ASSERT_TRUE(p.plan(ctx_));
  const std::string id = JobsOf("codex", path).at(0).ID;
  struct Case {
    const char* name;
    std::function<void(Config&)> close, open;
    std::string state, skip, job_state, job_code;
  };
  // The first three gates leave the job "planned" without a code; the last three turn it to
  // "blocked" with the code that is also the skip reason. A token of two spaces counts as no
  // token. The first two cases have nothing to open, because they alter just their own Config and
  // the second uploader gets a fresh one. The others change the ledger, the sync settings or the
  // consent file, which last until undone.
  const Case cases[] = {
      {"no archive", [](Config& c) { c.Store = nullptr; }, [](Config&) {}, "blocked",
       "local_store_unavailable", "planned", ""},
      {"not logged in", [](Config& c) { c.Token = "  "; }, [](Config&) {}, "blocked",
       "login_required", "planned", ""},
      {"machine marked forbidden",
       [&](Config&) { ASSERT_TRUE(sqlite::MarkArtifactMachineRevoked(*store_, kMachine)); },
       [&](Config&) { ASSERT_TRUE(sqlite::ClearArtifactMachineRevoked(*store_, kMachine)); },
       "blocked", "machine_forbidden", "planned", ""},
      {"sync disabled", [&](Config&) { DisableSync(); },
       [&](Config&) { EnableSync({"source_artifacts"}); }, "blocked", "sync_disabled", "blocked",
       "sync_disabled"},
      {"source artifacts not reconfirmed", [&](Config&) { EnableSync({"records"}); },
       [&](Config&) { EnableSync({"source_artifacts"}); }, "blocked",
       "source_artifacts_consent_required", "blocked", "source_artifacts_consent_required"},
      {"no upload consent", [&](Config&) { std::filesystem::remove(consent::Path(data_dir_)); },
       [&](Config&) {
         // No source roots are named in this record, and that is enough for the gate to open: the
         // job is expected to reach "verified" afterwards.
         ASSERT_TRUE(consent::Save(
             data_dir_,
             consent::Record{.Version = 1, .ConsentedAt = clock_.Now(), .SourceRoots = {}}));
       },
       "blocked", "consent_required", "blocked", "consent_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = MakeConfig();
    c.close(config);
    cloud().ClearRequests();
    Uploader u = NewUploader(config);
    u.Drain(ctx_);
    EXPECT_TRUE(cloud().Requests().empty());
    EXPECT_EQ(u.Health().State, c.state);
    EXPECT_EQ(u.Health().SkipReason, c.skip);
    EXPECT_TRUE(base::Contains(u.StatusLine(), " skipped=" + c.skip));
    EXPECT_EQ(Job(id).State, c.job_state);
    EXPECT_EQ(Job(id).LastErrorCode, c.job_code);

    // Once the gate opens, the next drain sends the job back to work and up.
    Config reopened = MakeConfig();
    c.open(reopened);
    // A new uploader has no drain behind it, so it works at once although the clock has not moved
    // since the blocked drain.
    Uploader again = NewUploader(reopened);
    again.Drain(ctx_);
    EXPECT_EQ(again.Health().SkipReason, "");
    EXPECT_EQ(Job(id).State, "verified");
    // Puts the job back to how planning left it, for the next case. Were it to stay "verified", a
    // closed gate would have no open work to block, and the remote id would make it a job the
    // cloud already knows.
    sqlite::ArtifactUpload reset = Job(id);
    reset.State = "planned";
    reset.RemoteArtifactID.clear();
    reset.AcknowledgedParts.clear();
    Put(reset);
  }
}

// Two uploaders with separate connections to one archive stand for two processes. The second must
// notice the running drain through what the two share, skip with a reason of its own, and succeed
// once the first is done.
TEST_F(UploaderTest, TwoDrainsOfOneArchiveAtOnceTheSecondSkips) {
  const std::string path = AddTranscript("a.jsonl", "{\"a\":1}\n");
  // Holds the first drain inside its storage upload for 1.5 s. Opening the second store and the
  // refused backfill must fit in that time, or the first drain would move on and the request
  // counts below would differ.
  cloud().InjectFault(fakes::endpoints::kStorageUpload,
                      fakes::Fault::Stall(1500 * base::kMillisecond));
  Uploader first = NewUploader(MakeConfig());
  std::thread daemon([&] { first.Drain(ctx_); });
  // No request in time fails the count below.
  (void)testsupport::WaitUntil(
      [&] { return !cloud().Requests(fakes::endpoints::kStorageUpload).empty(); });
  ASSERT_EQ(cloud().Requests(fakes::endpoints::kStorageUpload).size(), 1u)
      << "the first drain is sending";

  // A restore's backfill in another process: its own archive connection.
  auto other_store = sqlite::Store::Open(data_dir_ + "/strovia.db");
  ASSERT_TRUE(other_store);
  Config config = MakeConfig();
  config.Store = other_store->get();
  Uploader second = NewUploader(config);
  const size_t requests = cloud().Requests().size();
  auto [health, status] = second.Backfill(ctx_);
  EXPECT_EQ(cloud().Requests().size(), requests) << "the second drain sent nothing";
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "backfill blocked: drain_in_progress");
  EXPECT_EQ(health.SkipReason, "drain_in_progress");

  // Waits until the first drain is over, so that its ledger row and health are final and the
  // backfill that follows finds no drain in progress.
  daemon.join();
  EXPECT_EQ(JobsOf("codex", path).at(0).State, "verified");
  EXPECT_EQ(first.Health().SkipReason, "");
  auto [after, ok] = second.Backfill(ctx_);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(UploaderTest, ASpoolOverBudgetStillUploadsWhatIsPlanned) {
  const std::string transcript = AddTranscript("a.jsonl", "{\"a\":1}\n");
  const std::string db = AddDatabase("conductor", testing::kConductorDB);
  Config config = MakeConfig();
  // The snapshot does not fit, so its job cannot be spooled. The transcript, 8 bytes long, must
  // still go up: one source that fails to spool may not hold back the rest.
  config.SpoolLimitBytes = 100;  // smaller than the session's snapshot
  Uploader tight = NewUploader(config);
  tight.Drain(ctx_);
  EXPECT_EQ(JobsOf("codex", transcript).at(0).State, "verified");
  auto projection = JobsOf("conductor", db);
  ASSERT_EQ(projection.size(), 1u);
  // The job row exists without checksum or spool path: its generation was planned, but no bytes
  // were captured for it.
  EXPECT_EQ(projection[0].Checksum, "");
  EXPECT_EQ(projection[0].SpoolPath, "");
  EXPECT_NE(projection[0].State, "verified");
  EXPECT_EQ(SpoolFiles(data_dir_), 0u) << "no temporary file stays behind";

  // With room again the same generation is spooled and sent.
  clock_.Advance(10 * base::kMinute);
  // The ten minutes just added exceed the 300 s cap of retryDelay, so a job put off by the tight
  // drain is due by now whatever its retry count.
  Uploader roomy = NewUploader(MakeConfig());
  roomy.Drain(ctx_);
  projection = JobsOf("conductor", db);
  ASSERT_EQ(projection.size(), 1u);
  EXPECT_EQ(projection[0].State, "verified");
  // The failed spooling used up no generation number; the same row was completed.
  EXPECT_EQ(projection[0].Generation, 1u);
}

TEST_F(UploaderTest, ATranscriptTruncatedBelowItsSegmentIsCancelledAndSuperseded) {
  const std::string original = Lines(4000);
  const std::string path = AddTranscript("a.jsonl", original);
  // The failure comes after initiate, so the job ends "retrying" with a remote artifact. That
  // artifact is what must be cancelled later.
  cloud().InjectFault(fakes::endpoints::kStorageUpload, fakes::Fault::Status(500));
  Uploader u = NewUploader(MakeConfig());
  u.Drain(ctx_);
  auto jobs = JobsOf("codex", path);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].State, "retrying");
  ASSERT_FALSE(jobs[0].RemoteArtifactID.empty());

  // Cuts just after the last newline at or before offset 1500, so the file still ends with a
  // complete line. Here that newline is at 1489 and 1490 bytes remain, fewer than the 4000 the
  // first segment was planned with, which therefore can no longer be read.
  const std::string shorter = original.substr(0, original.rfind('\n', 1500) + 1);
  Write(path, shorter);
  clock_.Advance(31 * base::kSecond);
  u.Drain(ctx_);
  jobs = JobsOf("codex", path);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].State, "superseded");
  EXPECT_EQ(jobs[0].LastErrorCode, "");
  EXPECT_EQ(cloud().Artifact(jobs[0].RemoteArtifactID)->State, "cancelled");
  // The step in the key names the reason for the cancel, and the job id ties it to the generation
  // given up.
  EXPECT_EQ(cloud().Requests(fakes::endpoints::kArtifactsCancel).at(0).Header("Idempotency-Key"),
            "strovia-artifact-" + jobs[0].ID + "-cancel-source-changed");
  EXPECT_EQ(jobs[1].State, "verified");
  // The new generation still names the superseded one as its parent, yet its object is the whole
  // shortened file, not a continuation.
  EXPECT_EQ(jobs[1].ParentGeneration, 1u);
  EXPECT_EQ(cloud().Artifact(jobs[1].RemoteArtifactID)->Object, shorter);
}

// Builds one job of each class by hand in the ledger, then lets a one-job drain run three times
// and notes which job is verified after which drain.
TEST_F(UploaderTest, JobsTheCloudKnowsComeFirstThenNewOnesThenRetries) {
  Config config = MakeConfig();
  config.MaxJobs = 1;
  config.DrainJobLimit = 1;
  uploaderState s = MakeState();
  planner p = newPlanner(s.plannerConfig());
  const std::string a = AddTranscript("a.jsonl", "{\"a\":1}\n");
  const std::string b = AddTranscript("b.jsonl", "{\"b\":1}\n");
  const std::string c = AddTranscript("c.jsonl", "{\"c\":1}\n");
  ASSERT_TRUE(p.plan(ctx_));
  HTTPClient client = NewHTTPClient(cloud().base_url(), token_);
  // a: retrying, known to the cloud, least recently updated.
  sqlite::ArtifactUpload ja = JobsOf("codex", a).at(0);
  // Initiates directly with the key and manifest made for this job, so that the cloud really knows
  // a and the drain can carry on with the artifact recorded below.
  auto plan = client.Initiate(ctx_, manifestForJob(kMachine, ja), idempotencyKey(ja, "initiate"));
  ASSERT_TRUE(plan);
  ja.RemoteArtifactID = plan->Artifact.ArtifactID;
  ja.State = "retrying";
  ja.NextRetryAt = clock_.Now();
  // The three update times put a oldest (3 s ago), b next (2 s) and c newest (1 s). Serving the
  // most recently updated job first would give c, b, a, the reverse of what is expected.
  ja.UpdatedAt = clock_.Now().Add(-3 * base::kSecond);
  Put(ja);
  // c: retrying without a remote artifact, due, most recently updated.
  sqlite::ArtifactUpload jc = JobsOf("codex", c).at(0);
  jc.State = "retrying";
  jc.NextRetryAt = clock_.Now();
  jc.UpdatedAt = clock_.Now().Add(-1 * base::kSecond);
  Put(jc);
  // b: planned, never tried.
  sqlite::ArtifactUpload jb = JobsOf("codex", b).at(0);
  jb.UpdatedAt = clock_.Now().Add(-2 * base::kSecond);
  Put(jb);

  Uploader u = NewUploader(config);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    u.Drain(ctx_);
    // A name is added the first time its job is seen verified. If a drain finished two jobs they
    // would be added in the order of this list whatever the true order was, so the test depends on
    // the limit of one job per drain.
    for (const auto& [path, name] : {std::pair{a, "a"}, std::pair{b, "b"}, std::pair{c, "c"}}) {
      if (JobsOf("codex", path).at(0).State == "verified" &&
          std::find(order.begin(), order.end(), name) == order.end()) {
        order.push_back(name);
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(UploaderTest, ARevokedMachineStopsLaterDrainsAndDropsTheLogin) {
  AddTranscript("a.jsonl", "{\"a\":1}\n");
  cloud().InjectFault(fakes::endpoints::kArtifactsInitiate, fakes::Fault::MachineRevoked());
  Uploader u = NewUploader(MakeConfig());
  u.Drain(ctx_);
  EXPECT_TRUE(u.CredentialRevoked());
  EXPECT_EQ(u.Health().LastError, "machine_revoked");
  // The mark is kept in the ledger under the machine's id, apart from the uploader's own flags,
  // which is why it can still stop the drain after the new sign-in below.
  EXPECT_TRUE(sqlite::ArtifactMachineRevoked(*store_, kMachine).value_or(false));

  // Blank credentials are a sign-out. Signing in again clears the revoked credential but not the
  // mark on the machine, so the later drain stops at its gate with "machine_forbidden" before
  // sending a request.
  u.SetCredentials("", "");
  clock_.Advance(31 * base::kSecond);
  u.SetCredentials(cloud().base_url(), token_);
  cloud().ClearRequests();
  u.Drain(ctx_);
  EXPECT_FALSE(u.CredentialRevoked());
  EXPECT_EQ(u.Health().SkipReason, "machine_forbidden");
  EXPECT_TRUE(cloud().Requests().empty());
}

// Another process gave the data directory a new id (a restore's backfill
// that met another copy's upload under the shared one, say): told so, the
// uploader sends under it, and what was captured under the old id is still
// its own, started anew in the new id's lineage.
TEST_F(UploaderTest, AnIDAnotherProcessGaveTheDataDirectoryIsTakenWhenTold) {
  // The data directory must hold an identity with the id the uploader runs under, since
  // ReplaceSharedID is told below which id to replace.
  machine::Identity identity = *machine::New();
  identity.ID = kMachine;
  ASSERT_TRUE(machine::Save(machine::Path(data_dir_), identity));
  const std::string path = AddTranscript("a.jsonl", "{\"a\":1}\n");
  Uploader u = NewUploader(MakeConfig());
  u.Drain(ctx_);
  ASSERT_EQ(JobsOf("codex", path).at(0).State, "verified");

  auto now = machine::ReplaceSharedID(data_dir_, kMachine, machine::kReasonSharedID);
  ASSERT_TRUE(now) << now.error().message();
  u.SetMachineID(now->ID);
  EXPECT_EQ(u.MachineID(), now->ID);
  // The token is issued for the new id, so that the credentials and the machine id in the manifest
  // agree.
  u.SetCredentials(cloud().base_url(), cloud().IssueToken(fakes::kDefaultAccount, now->ID));
  Write(path, "{\"a\":1}\n{\"a\":2}\n");
  clock_.Advance(31 * base::kSecond);
  u.Drain(ctx_);

  const std::vector<sqlite::ArtifactUpload> jobs = JobsOf("codex", path);
  ASSERT_EQ(jobs.size(), 2u);
  const sqlite::ArtifactUpload& next = jobs.back();
  EXPECT_EQ(next.State, "verified") << next.LastErrorCode;
  // Parent generation 0 marks the start of a lineage. The object therefore has to hold both lines
  // of the transcript, not just the one appended since the upload under the old id.
  EXPECT_EQ(next.ParentGeneration, 0u);
  EXPECT_EQ(next.ID, machineArtifactJobID(next.SourceType, next.SourceID, next.SourceSessionID,
                                          next.Generation, now->ID));
  auto remote = cloud().Artifact(next.RemoteArtifactID);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->Object, "{\"a\":1}\n{\"a\":2}\n");
  const auto initiated = cloud().Requests(fakes::endpoints::kArtifactsInitiate);
  ASSERT_FALSE(initiated.empty());
  // The request list was not cleared and also holds the initiate made under the old id, so the
  // last one is the one to look at.
  EXPECT_TRUE(base::Contains(initiated.back().body, "\"machineId\":\"" + now->ID + "\""))
      << initiated.back().body;
}

TEST_F(UploaderTest, NoTokenOrSignedQueryInWhatIsRecorded) {
  AddTranscript("a.jsonl", "{\"a\":1}\n");
  AddTranscript("b.jsonl", "{\"b\":1}\n");
  // Two failures are queued, one per transcript: the first answer carries a URL with a signature
  // in its query, the second the bearer token itself.
  cloud().InjectFault(
      fakes::endpoints::kArtifactsInitiate,
      fakes::Fault::Status(500, "see " + cloud().base_url() + "/p?X-Standin-Signature=s3cr3t"));
  cloud().InjectFault(fakes::endpoints::kArtifactsInitiate, fakes::Fault::Status(500, token_));
  Uploader u = NewUploader(MakeConfig());
  u.Drain(ctx_);
  std::string recorded = u.StatusLine();
  // Gathers the status line, the health metadata and the error fields of the jobs into one string,
  // so that a single search covers them. An output added to the uploader later has to be added
  // here to be covered.
  for (const auto& [k, v] : u.HealthMetadata()) recorded += " " + v;
  for (const auto& [id, j] : Ledger()) {
    EXPECT_EQ(j.LastErrorCode, "artifact_sync_failed");
    recorded += " " + j.LastErrorCode + " " + j.LastError;
  }
  EXPECT_EQ(u.Health().LastError, "artifact_sync_failed");
  EXPECT_FALSE(base::Contains(recorded, "s3cr3t")) << recorded;
  EXPECT_FALSE(base::Contains(recorded, token_)) << recorded;
}

// Backfill reports a closed gate as an error, where Drain just records a skip reason. The clock
// stands still throughout, so the second call also shows that a backfill does not wait for the
// interval.
TEST_F(UploaderTest, BackfillNeedsTheGatesAndDrainsAtOnce) {
  const std::string path = AddTranscript("a.jsonl", "{\"a\":1}\n");
  Config config = MakeConfig();
  config.Token = "";
  Uploader u = NewUploader(config);
  auto [h1, blocked] = u.Backfill(ctx_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "backfill blocked: login_required");

  // Within the interval of that drain, a backfill still drains.
  u.SetCredentials(cloud().base_url(), token_);
  auto [h2, ok] = u.Backfill(ctx_);
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(h2.Verified, 1);
  EXPECT_EQ(JobsOf("codex", path).at(0).State, "verified");

  DisableSync();
  auto [h3, disabled] = u.Backfill(ctx_);
  ASSERT_FALSE(disabled);
  // Checked by identity and not by message, because a caller has to be able to tell disabled sync
  // from the other gates.
  EXPECT_TRUE(base::Is(disabled.error(), cloudsync::ErrCloudSyncDisabled));
}

TEST_F(UploaderTest, AFailedPlanningPassHoldsEveryOpenJob) {
  const std::string path = AddTranscript("a.jsonl", "{\"a\":1}\n");
  planner p = newPlanner(MakeState().plannerConfig());
  ASSERT_TRUE(p.plan(ctx_));
  Config config = MakeConfig();
  // Without a source the planning pass itself fails. The job planned before then lies under no
  // configured source, so it is blocked with the planner's code and not sent.
  config.Sources.clear();
  Uploader u = NewUploader(config);
  u.Drain(ctx_);
  EXPECT_TRUE(cloud().Requests().empty());
  EXPECT_EQ(u.Health().SkipReason, "source_scope_blocked");
  EXPECT_EQ(u.Health().LastError, "source_scope_blocked");
  sqlite::ArtifactUpload job = JobsOf("codex", path).at(0);
  EXPECT_EQ(job.State, "blocked");
  EXPECT_EQ(job.LastErrorCode, "source_scope_blocked");

  // The source is configured again: the job goes back to work and up.
  Uploader again = NewUploader(MakeConfig());
  again.Drain(ctx_);
  EXPECT_EQ(JobsOf("codex", path).at(0).State, "verified");
  EXPECT_EQ(again.Health().SkipReason, "");
}

TEST_F(UploaderTest, JobsThatWaitOnTheCloudArePolled) {
  const std::string a = AddTranscript("a.jsonl", "{\"a\":1}\n");
  const std::string b = AddTranscript("b.jsonl", "{\"b\":1}\n");
  // Two failures, one for each job, leave both with a remote artifact that was never completed.
  // That gives the ledger real remote ids for the states written by hand below.
  cloud().InjectFault(fakes::endpoints::kArtifactsComplete, fakes::Fault::Status(503), 2);
  Uploader u = NewUploader(MakeConfig());
  u.Drain(ctx_);
  sqlite::ArtifactUpload processing = JobsOf("codex", a).at(0);
  sqlite::ArtifactUpload blocked = JobsOf("codex", b).at(0);
  ASSERT_FALSE(processing.RemoteArtifactID.empty());
  ASSERT_FALSE(blocked.RemoteArtifactID.empty());
  processing.State = "processing";
  blocked.State = "blocked";
  blocked.LastErrorCode = blocked.LastError = "failed";
  // No retry time is set, so it is the poll, not a scheduled retry, that has to bring this blocked
  // job forward.
  blocked.NextRetryAt = base::Time();
  Put(processing);
  Put(blocked);
  // The cloud moves on by itself while the ledger still says "processing" and "blocked".
  // "searchable" lies beyond "verified" there, but the ledger is expected to record "verified" for
  // both.
  ASSERT_TRUE(cloud().SetArtifactState(processing.RemoteArtifactID, "searchable", clock_.Now()));
  ASSERT_TRUE(cloud().SetArtifactState(blocked.RemoteArtifactID, "verified", clock_.Now()));

  clock_.Advance(31 * base::kSecond);
  cloud().ClearRequests();
  u.Drain(ctx_);
  EXPECT_EQ(JobsOf("codex", a).at(0).State, "verified");
  EXPECT_EQ(JobsOf("codex", b).at(0).State, "verified");
  // One status request per job and no initiate: both were settled by asking, with nothing started
  // anew.
  EXPECT_EQ(cloud().Requests(fakes::endpoints::kArtifactsStatus).size(), 2u);
  EXPECT_TRUE(cloud().Requests(fakes::endpoints::kArtifactsInitiate).empty());
}

TEST(NewUploader, DefaultsOfTheLimits) {
  struct Case {
    int64_t max_jobs, drain_limit, want_max, want_limit;
  };
  // MaxJobs falls back to 4. The drain limit becomes 64 when both are zero, and otherwise is never
  // below MaxJobs: 10 with 3 gives 10, and 0 with 2 gives 4 and 4. A larger limit, such as 100, is
  // kept.
  const Case cases[] = {
      {0, 0, 4, 64}, {10, 0, 10, 10}, {10, 3, 10, 10}, {0, 2, 4, 4}, {0, 100, 4, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_jobs << "/" << c.drain_limit);
    Config got = withDefaults(Config{.MaxJobs = c.max_jobs, .DrainJobLimit = c.drain_limit});
    EXPECT_EQ(got.MaxJobs, c.want_max);
    EXPECT_EQ(got.DrainJobLimit, c.want_limit);
    // 512 MiB for the spool and, on the next line, 128 MiB of disk space to keep free.
    EXPECT_EQ(got.SpoolLimitBytes, 536870912);
    EXPECT_EQ(got.MinFreeBytes, 134217728);
    EXPECT_EQ(got.UploadInterval, 30 * base::kSecond);
  }
}

}  // namespace
}  // namespace strovia::artifactsync::internal
