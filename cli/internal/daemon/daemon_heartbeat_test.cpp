#include "cli/internal/daemon/daemon_heartbeat.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/tables/import_state.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"
#include "tests/support/clock.h"

namespace strovia::daemon {
namespace {

using clibase::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's token is issued for this id, and the body tests look for it literally, so changing
// it means changing those strings too.
constexpr const char* kMachine = "machine_hb";

// Enable takes the state that EnsureDisabledMigration returns, so the order is fixed. A failed
// ASSERT here leaves only this helper; the calling test runs on and fails at its own checks.
void EnableSync(const std::string& data_dir) {
  auto state = cloudsync::EnsureDisabledMigration(data_dir, false);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(cloudsync::Enable(data_dir, *state, {}, {"source_artifacts"}));
}

// Consent is stored apart from the sync state: after EnableSync alone the gate still answers
// blocked_consent_required, and this record is what opens it.
void SaveConsent(const std::string& data_dir) {
  ASSERT_TRUE(consent::Save(data_dir, consent::Record{.Version = 1,
                                                      .ConsentedAt = base::Time::Unix(1767340000),
                                                      .SourceRoots = {"/src"}}));
}

// GoogleTest builds a new fixture object for each test, so no store, log or clock carries over.
// Reporters keep bare pointers to store_ and clock_ and must not outlive the fixture, which is why
// tests hold them as locals. store_ is declared after data_ so that it is destroyed before the
// directory holding its file.
class HeartbeatTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may use store_ without
  // checking it.
  void SetUp() override {
    auto store = sqlite::Store::Open(data_.path() + "/strovia.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    token_ = (*cloud_)->IssueToken(fakes::kDefaultAccount, kMachine);
  }

  // UploadTimeout is left unset, so bodies from this reporter show the default, 900 seconds. Each
  // call gives a reporter with no spacing window yet.
  std::unique_ptr<daemonHeartbeatReporter> Reporter() {
    return std::make_unique<daemonHeartbeatReporter>(
        daemonHeartbeatReporter::Config{.Store = store_.get(),
                                        .MachineID = kMachine,
                                        .MachineLabel = "Dev Laptop",
                                        .SourceCount = 3,
                                        .Clock = &clock_});
  }
  fakes::CloudStandin& cloud() { return **cloud_; }
  // Counts requests that reached the endpoint, whatever the answer: a request met by an injected
  // error or a dropped connection counts as well.
  size_t Sent() { return cloud().Requests(fakes::endpoints::kHeartbeat).size(); }

  TempDir data_;
  std::unique_ptr<sqlite::Store> store_;
  std::unique_ptr<fakes::testing::Running> cloud_ = std::make_unique<fakes::testing::Running>();
  std::string token_;
  // The same instant is written as 2026-06-09T10:13:20Z in the body test, so the two must change
  // together.
  testsupport::FakeClock clock_{base::Time::Unix(1781000000)};
  const base::Context ctx_ = base::Context::Background();
  const capture::ReconcileSummary summary_{};
};

TEST(ArtifactHealthSnapshot, StatesAndCounts) {
  struct Case {
    const char* name;
    int64_t scanned, failed;
    artifactsync::Health h;
    std::vector<std::string> states;  // capture, upload, backup, processing, search
    int64_t artifacts, pending, uploading, verified;
  };
  // The expected counts are sums over the health fields. Pending adds Planned, Uploading, Uploaded
  // and Blocked; verified adds Verified, Processing and Searchable. In the second row that is 2 +
  // 1 = 3 pending and 3 + 3 = 6 verified, 9 artifacts in all. In the fourth row Uploading 1 and
  // Uploaded 2 give 3 for both pending and uploading, so those two counts overlap and must not be
  // added together.
  const std::vector<Case> cases = {
      {"nothing yet", 0, 0, {}, {"idle", "idle", "empty", "idle", "empty"}, 0, 0, 0, 0},
      {"some durable, some not",
       5,
       0,
       {.Planned = 2, .Verified = 3, .Searchable = 3, .Blocked = 1},
       {"healthy", "pending", "partial", "idle", "partial"},
       9,
       3,
       0,
       6},
      {"all searchable",
       1,
       0,
       {.Searchable = 4},
       {"healthy", "healthy", "durable", "idle", "searchable"},
       4,
       0,
       0,
       4},
      {"verified, none searchable yet",
       1,
       2,
       {.Uploading = 1, .Uploaded = 2, .Verified = 2, .Processing = 1},
       {"error", "pending", "partial", "processing", "pending"},
       6,
       3,
       3,
       3},
      {"blocked only",
       0,
       0,
       {.Blocked = 2},
       {"idle", "pending", "empty", "idle", "pending"},
       2,
       2,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cloudsync::HealthSnapshot s = artifactHealthSnapshot(c.scanned, c.failed, c.h);
    EXPECT_EQ((std::vector<std::string>{s.CaptureState, s.UploadState, s.BackupState,
                                        s.ProcessingState, s.SearchState}),
              c.states);
    // Restore has no input of its own: what is backed up is what can be restored, so the two words
    // must agree in every row.
    EXPECT_EQ(s.RestoreState, s.BackupState);
    EXPECT_EQ(s.ArtifactCount, c.artifacts);
    EXPECT_EQ(s.PendingCount, c.pending);
    EXPECT_EQ(s.UploadingCount, c.uploading);
    EXPECT_EQ(s.VerifiedCount, c.verified);
    EXPECT_EQ(s.QuarantinedCount, c.h.Blocked);
    EXPECT_EQ(s.RetryCount, c.h.Retrying);
    EXPECT_EQ(s.RecoveryCount, c.h.Retrying);
  }
}

// Error texts are reduced to fixed codes before they can reach a status. The match ignores case,
// as the CONSENT row shows, and a null error gives an empty code.
TEST(SafeHeartbeatCode, Table) {
  EXPECT_EQ(safeHeartbeatCode(nullptr), "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cloud sync is disabled: review and confirm with strovia sync enable --confirm",
       "sync_disabled"},
      {"upload CONSENT required", "consent_required"},
      {"read cloud sync state: permission denied", "sync_unavailable"},
  };
  for (const auto& [text, want] : cases) {
    const base::Error err = base::NewError(text);
    EXPECT_EQ(safeHeartbeatCode(&err), want) << text;
  }
}

TEST_F(HeartbeatTest, TheGateDecidesBeforeAnythingIsSent) {
  auto reporter = Reporter();
  // Never recorded: recorded disabled now, and blocked.
  reportDaemonHeartbeat(ctx_, reporter.get(), data_.path(), cloud().base_url(), token_, summary_,
                        {});
  // A blocked status is "blocked_" followed by the code for the gate's error.
  EXPECT_EQ(reporter->LastStatus(), "blocked_sync_disabled");
  EXPECT_TRUE(base::Exists(cloudsync::Path(data_.path())).value_or(false));

  EnableSync(data_.path());
  reportDaemonHeartbeat(ctx_, reporter.get(), data_.path(), cloud().base_url(), token_, summary_,
                        {});
  EXPECT_EQ(reporter->LastStatus(), "blocked_consent_required");
  EXPECT_EQ(Sent(), 0u);
  // A blocked pass must not start the spacing window. If it did, the pass after SaveConsent, made
  // without moving the clock, would have to wait and would not send.
  EXPECT_TRUE(reporter->NextAllowed().IsZero());

  // The pass that opens the gate sends at once.
  SaveConsent(data_.path());
  reportDaemonHeartbeat(ctx_, reporter.get(), data_.path(), cloud().base_url(), token_, summary_,
                        {});
  EXPECT_EQ(reporter->LastStatus(), "ok");
  EXPECT_EQ(Sent(), 1u);

  // The clock has not moved since the successful send, so the changed status below shows that the
  // gate is read on every pass, ahead of the spacing check. Unreadable state blocks instead of
  // counting as enabled.
  ASSERT_TRUE(base::WriteFile(cloudsync::Path(data_.path()), "{not json").has_value());
  reportDaemonHeartbeat(ctx_, reporter.get(), data_.path(), cloud().base_url(), token_, summary_,
                        {});
  EXPECT_EQ(reporter->LastStatus(), "blocked_sync_unavailable");
  EXPECT_EQ(Sent(), 1u);
}

TEST_F(HeartbeatTest, UnusableLoginsAndEndpointsSendNothing) {
  const std::string port = cloud().base_url().substr(cloud().base_url().rfind(':'));
  struct Case {
    std::string endpoint, token, want;
    bool no_store = false;
  };
  const std::vector<Case> cases = {
      {cloud().base_url(), " ", "not_configured"},
      {"  ", token_, "not_configured"},
      {cloud().base_url(), token_, "not_configured", true},
      {"http://example.com", token_, "endpoint_unavailable"},
      {"http://127.0.0.2" + port, token_, "endpoint_unavailable"},
      {"https://user@cloud.example", token_, "endpoint_unavailable"},
      {cloud().base_url() + "#top", token_, "endpoint_unavailable"},
      {"ftp://127.0.0.1" + port, token_, "endpoint_unavailable"},
      {"127.0.0.1" + port, token_, "endpoint_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto reporter = Reporter();
    // An empty Config has no store, so this reporter must stop at not_configured even with a good
    // endpoint and token.
    daemonHeartbeatReporter bare({});
    daemonHeartbeatReporter& r = c.no_store ? bare : *reporter;
    r.Report(ctx_, c.endpoint, c.token, summary_, {});
    EXPECT_EQ(r.LastStatus(), c.want);
    // Refusals before a request exists leave the window unset, so a corrected login or endpoint
    // can be used on the very next pass.
    EXPECT_TRUE(r.NextAllowed().IsZero());
  }
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(HeartbeatTest, AttemptsAreSpacedAndEachAnswerHasItsWord) {
  auto reporter = Reporter();
  const std::string endpoint = cloud().base_url() + "//";
  struct Step {
    base::Duration advance;
    std::optional<fakes::Fault> fault;
    std::string want;
    size_t sent;  // heartbeat requests so far
  };
  // Advances add up to the times 0, 5, 29, 30, 60, 70, 90, 120 and 150 seconds. The window is 30
  // seconds and its end is inclusive: at 29 nothing goes out, at 30 a request does. It restarts at
  // each attempt, failed or not, so the 401 at 60 holds back the pass at 70.
  const std::vector<Step> steps = {
      {0, std::nullopt, "ok", 1},
      {5 * base::kSecond, std::nullopt, "ok", 1},  // inside the window: nothing, status kept
      {24 * base::kSecond, fakes::Fault::Status(302), "ok", 1},
      {1 * base::kSecond, std::nullopt, "control_redirect", 2},  // the 302 queued above
      {30 * base::kSecond, fakes::Fault::Status(401), "http_status_401", 3},
      {10 * base::kSecond, std::nullopt, "http_status_401", 3},  // a failure waits too
      {20 * base::kSecond, fakes::Fault::Status(503, "unavailable", true), "http_status_503", 4},
      {30 * base::kSecond, fakes::Fault::Drop(), "http_unavailable", 5},
      {30 * base::kSecond, std::nullopt, "ok", 6},
  };
  for (const Step& s : steps) {
    clock_.Advance(s.advance);
    // An injected fault stays queued until a request takes it, and serves one request. The 302
    // queued at 29 seconds therefore answers the request at 30, and the last step succeeds after
    // the dropped one.
    if (s.fault) cloud().InjectFault(fakes::endpoints::kHeartbeat, *s.fault);
    reporter->Report(ctx_, endpoint, token_, summary_, {});
    EXPECT_EQ(reporter->LastStatus(), s.want);
    EXPECT_EQ(Sent(), s.sent);
  }
  for (const fakes::LoggedRequest& r : cloud().Requests(fakes::endpoints::kHeartbeat)) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/agents/heartbeat");  // trailing slashes of the endpoint dropped
    EXPECT_TRUE(fakes::CarriesBearer(r, token_));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

// The data directory took a new machine id: the next heartbeat speaks for
// it at once, as a new machine's first would; the same id again changes
// nothing.
TEST_F(HeartbeatTest, ANewMachineIDIsReportedAtOnce) {
  auto reporter = Reporter();
  const std::string fresh = "machine_hb_new";
  const std::string fresh_token = cloud().IssueToken(fakes::kDefaultAccount, fresh);
  reporter->Report(ctx_, cloud().base_url(), token_, summary_, {});
  // Setting the id it already has must leave the window alone; otherwise the report one second
  // later would send a second request.
  reporter->SetMachineID(kMachine);
  clock_.Advance(base::kSecond);
  reporter->Report(ctx_, cloud().base_url(), token_, summary_, {});
  ASSERT_EQ(Sent(), 1u);

  // A different id clears the window: the next report goes out only one second after the first.
  reporter->SetMachineID(fresh);
  EXPECT_EQ(reporter->MachineID(), fresh);
  reporter->Report(ctx_, cloud().base_url(), fresh_token, summary_, {});
  EXPECT_EQ(reporter->LastStatus(), "ok");
  const auto beats = cloud().Requests(fakes::endpoints::kHeartbeat);
  ASSERT_EQ(beats.size(), 2u);
  // The closing quote in the pattern matters, since without it the text would match machine_hb_new
  // as well.
  EXPECT_THAT(beats[0].body, HasSubstr(R"("machineId":"machine_hb")"));
  EXPECT_THAT(beats[1].body,
              HasSubstr(R"("machineId":"machine_hb_new","machineLabel":"Dev Laptop")"));
  // The first report under the new id opened a window of its own, so this one is held back.
  clock_.Advance(base::kSecond);
  reporter->Report(ctx_, cloud().base_url(), fresh_token, summary_, {});
  EXPECT_EQ(Sent(), 2u);
}

TEST_F(HeartbeatTest, ARedirectIsNotFollowed) {
  auto reporter = Reporter();
  // A 307 asks the client to repeat the same POST, body included, at another address, which would
  // take the bearer token along if it were followed.
  fakes::Fault redirect = fakes::Fault::Status(307);
  cloud().InjectFault(fakes::endpoints::kHeartbeat, redirect);
  reporter->Report(ctx_, cloud().base_url(), token_, summary_, {});
  EXPECT_EQ(reporter->LastStatus(), "control_redirect");
  EXPECT_EQ(cloud().Requests().size(), 1u);
}

TEST_F(HeartbeatTest, ARequestThatCannotBeBuiltIsNotSentAndWaitsItsTurn) {
  auto reporter = Reporter();
  // A line break in the token would end the Authorization header and begin another one, so the
  // request must be refused before it is sent.
  reporter->Report(ctx_, cloud().base_url(), token_ + "\r\nX-Injected: 1", summary_, {});
  EXPECT_EQ(reporter->LastStatus(), "request_invalid");
  // Unlike a missing login, this counts as an attempt and starts the window, so a bad token is not
  // tried again on every pass.
  EXPECT_FALSE(reporter->NextAllowed().IsZero());
  EXPECT_EQ(cloud().Requests().size(), 0u);
}

TEST_F(HeartbeatTest, SuccessLiftsThisMachinesGateAndFailureDoesNot) {
  // Marks this machine as revoked in the local store, and only an accepted heartbeat may lift
  // that. The fallbacks of the reads below are chosen so that a failed read fails the test: false
  // where true is expected, true where false is.
  ASSERT_TRUE(sqlite::MarkArtifactMachineRevoked(*store_, kMachine));
  auto reporter = Reporter();
  cloud().InjectFault(fakes::endpoints::kHeartbeat, fakes::Fault::Status(500));
  reporter->Report(ctx_, cloud().base_url(), token_, summary_, {});
  EXPECT_EQ(reporter->LastStatus(), "http_status_500");
  EXPECT_TRUE(sqlite::ArtifactMachineRevoked(*store_, kMachine).value_or(false));

  clock_.Advance(30 * base::kSecond);
  reporter->Report(ctx_, cloud().base_url(), token_, summary_, {});
  EXPECT_EQ(reporter->LastStatus(), "ok");
  EXPECT_FALSE(sqlite::ArtifactMachineRevoked(*store_, kMachine).value_or(true));
}

TEST_F(HeartbeatTest, TheBodyCarriesTheCountsAndOnlySafeErrorCodes) {
  // Two import states and one import failure, matching captureFileCount 2 and quarantinedCount 1
  // in the expected body.
  ASSERT_TRUE(sqlite::UpsertImportState(
      *store_, {.SourceType = "codex", .SourcePath = "/src/a.jsonl", .Watermark = "w"}));
  ASSERT_TRUE(sqlite::UpsertImportState(
      *store_, {.SourceType = "pi", .SourcePath = "/src/b.jsonl", .Watermark = "w"}));
  ASSERT_TRUE(sqlite::UpsertImportFailure(
      *store_, {.SourceType = "pi", .SourcePath = "/src/c.jsonl", .Error = "bad"}));
  capture::ReconcileSummary summary;
  summary.Scanned = 3;
  // One failed file is enough to make captureState "error", although three were scanned.
  summary.Failed = 1;

  auto reporter = Reporter();
  const artifactsync::Health quiet{.Planned = 2, .Verified = 3, .Searchable = 3, .Blocked = 1};
  reporter->Report(ctx_, cloud().base_url(), token_, summary, quiet);
  ASSERT_EQ(reporter->LastStatus(), "ok");

  const std::string version(clibase::kVersion);
  const std::string snapshot_tail =
      R"("byteCount":0,"pendingCount":3,"uploadingCount":0,"verifiedCount":6,"processingCount":0,)"
      R"("searchableCount":3,"quarantinedCount":1,"missingObjectCount":0,"metadataMismatchCount":0,)"
      R"("multipartParts":0,"queueLagMillis":0,"retryCount":0,"recoveryCount":0,"capacityBytes":2147483648,)"
      R"("maxArtifactBytes":536870912,"maxMultipartParts":10000,"uploadTimeoutSeconds":900,)"
      R"("processingLeaseSeconds":120,"retentionPolicy":"retain_until_explicit_cloud_deletion",)"
      R"("costClass":"private-object-storage")";
  auto sent = cloud().Requests(fakes::endpoints::kHeartbeat);
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole body, so an added key, a changed order or a changed default limit fails
  // here. The nested counts follow the same sums as the snapshot table: Planned 2, Verified 3,
  // Searchable 3 and Blocked 1 give 9 artifacts, 3 pending and 6 verified.
  EXPECT_EQ(sent[0].body,
            R"({"machineId":"machine_hb","machineLabel":"Dev Laptop","agentVersion":")" + version +
                R"(","sourceCount":3,"captureFileCount":2,"quarantinedCount":1,"uploadQueued":2,)"
                R"("uploadUploaded":6,"uploadRejected":1,"artifactHealth":{"captureState":"error",)"
                R"("uploadState":"pending","backupState":"partial","processingState":"idle",)"
                R"("searchState":"partial","restoreState":"partial","artifactCount":9,)" +
                snapshot_tail + "}}");

  // Thread progress, a last success and an error text that is not a code.
  const std::string signed_url = cloud().base_url() + "/upload/x?X-Standin-Signature=s3cr3t";
  // The thread numbers overlap on purpose: 5 - 3 - 4 is -2, and threadPending must be reported as
  // 0. The success time carries a one hour offset but must be written in UTC, with its fraction
  // cut to .25.
  artifactsync::Health busy{
      .Verified = 1,
      .ThreadTotal = 5,
      .ThreadBackedUp = 3,
      .ThreadProgressKnown = true,
      .ThreadAttention = 4,
      .LastError = "PUT " + signed_url + ": connection reset",
      .LastSuccess = base::Time::Unix(1781000000, 250000000).WithOffset(3600)};
  clock_.Advance(30 * base::kSecond);
  reporter->Report(ctx_, cloud().base_url(), token_, summary, busy);
  busy.LastError = token_;  // a code-shaped text that is the token itself
  clock_.Advance(30 * base::kSecond);
  reporter->Report(ctx_, cloud().base_url(), token_, summary, busy);
  sent = cloud().Requests(fakes::endpoints::kHeartbeat);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    // The success time and error appear twice under different keys: lastUploadAt and lastError
    // close the nested artifactHealth object, while lastSuccessAt and lastErrorCode close the
    // outer one. Both places must carry the fixed code.
    EXPECT_THAT(sent[i].body,
                HasSubstr(R"("threadTotal":5,"threadBackedUp":3,"threadPending":0,)"
                          R"("threadAttention":4,"lastUploadAt":"2026-06-09T10:13:20.25Z",)"
                          R"("lastError":"artifact_sync_failed"})"));
    EXPECT_THAT(sent[i].body, HasSubstr(R"("lastSuccessAt":"2026-06-09T10:13:20.25Z",)"
                                        R"("lastErrorCode":"artifact_sync_failed"})"));
    EXPECT_THAT(sent[i].body, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(sent[i].body, Not(HasSubstr(token_)));
  }
  // No thread progress and no success: none of those keys at all.
  EXPECT_THAT(sent[0].body, Not(HasSubstr("thread")));
  EXPECT_THAT(sent[0].body, Not(HasSubstr("lastUploadAt")));
  EXPECT_THAT(sent[0].body, Not(HasSubstr("lastSuccessAt")));
  EXPECT_THAT(sent[0].body, Not(HasSubstr("lastError")));
}

TEST_F(HeartbeatTest, TheUploadTimeOutIsTheOneUploadsRunWith) {
  for (const base::Duration limit : {2 * base::kMinute, 1500 * base::kMillisecond}) {
    SCOPED_TRACE(limit);
    // A new reporter for each limit has no window, so both send although the clock stands still.
    daemonHeartbeatReporter reporter(
        {.Store = store_.get(), .MachineID = kMachine, .UploadTimeout = limit, .Clock = &clock_});
    reporter.Report(ctx_, cloud().base_url(), token_, summary_, {});
    ASSERT_EQ(reporter.LastStatus(), "ok");
  }
  auto sent = cloud().Requests(fakes::endpoints::kHeartbeat);
  ASSERT_EQ(sent.size(), 2u);
  // 1500 milliseconds becomes 2 seconds; cutting off the fraction would announce 1, less time than
  // an upload really gets.
  EXPECT_THAT(sent[0].body, HasSubstr(R"("uploadTimeoutSeconds":120,)"));
  EXPECT_THAT(sent[1].body, HasSubstr(R"("uploadTimeoutSeconds":2,)"))
      << "rounded up, never 0 or less";
}

}  // namespace
}  // namespace strovia::daemon
