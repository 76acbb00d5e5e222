// Faults injected per endpoint reach the clients as the typed errors they
// promise, for as many calls as asked, and the calls after them succeed.
#include <functional>

#include <gtest/gtest.h>

#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/restore_download.h"
#include "core/setupbackup/cloud_client.h"
#include "core/shareclient/shareclient.h"
#include "core/syncclient/client.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::fakes {
namespace {

using artifactsync::HTTPClient;
using testing::ClientErrorOf;
using testing::ManifestFor;
using testing::MemoryWriter;

// Shared by all the tests; the one that needs a deadline derives its own context from it.
const base::Context kFaultsCtx = base::Context::Background();

// Only whether a call failed, and how.
template <typename T>
base::Status StatusOf(base::Result<T> r) {
  // The value is dropped so that calls with different result types fit the one
  // std::function<base::Status()> of a case table.
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// A stand-in holding one verified artifact, one open upload plan and one
// restore manifest, with a client of the artifact's machine.
class FaultTest : public ::testing::Test {
 protected:
  // The order matters: the first artifact must be uploaded and completed before the manifest is
  // created, or the manifest would have nothing to restore. The second is initiated and left
  // there, so its plan still has an operation to upload to.
  void SetUp() override {
    // The token's machine is the one the manifests below name.
    client_ =
        artifactsync::NewHTTPClient(cloud_.url(), cloud_->IssueToken(kDefaultAccount, "machine_a"));
    auto plan = client_.Initiate(kFaultsCtx, ManifestFor(bytes_, "machine_a", "done"), "done");
    ASSERT_TRUE(plan.has_value());
    done_ = plan->Artifact.ArtifactID;
    ASSERT_TRUE(
        client_.Complete(kFaultsCtx, done_, testing::UploadParts(client_, *plan, bytes_), "c")
            .has_value());
    auto open = client_.Initiate(kFaultsCtx, ManifestFor(bytes_, "machine_a", "open"), "open");
    ASSERT_TRUE(open.has_value());
    open_ = *open;
    auto manifest = client_.CreateRestoreManifest(kFaultsCtx, {.Mode = "whole"}, "m");
    ASSERT_TRUE(manifest.has_value());
    // One entry, although two artifacts exist: the open one is not restorable. The tests rely on
    // this when they take Entries[0] as the finished artifact.
    ASSERT_EQ(manifest->Entries.size(), 1u);
    manifest_ = *manifest;
  }
  // Makes a new reader for each call, so an upload repeated after a fault sends the object from
  // its first byte again.
  base::Status UploadOpen() {
    artifactsync::StringReader reader(bytes_);
    return StatusOf(client_.Upload(kFaultsCtx, open_.Operations.at(0), reader));
  }
  // Downloads from offset 0 into a writer that is thrown away; callers want just the outcome. It
  // dereferences the entry's Download without a check, relying on the manifest SetUp made.
  base::Status DownloadDone() {
    MemoryWriter out;
    return StatusOf(client_.Download(kFaultsCtx, *manifest_.Entries[0].Download, 0, &out));
  }

  testing::Running cloud_;
  HTTPClient client_;
  // 200 bytes fit in a single part, hence the single upload operation, and leave room to cut a
  // download in the middle.
  const std::string bytes_ = testing::Object(200);
  std::string done_;
  artifactsync::Plan open_;
  artifactsync::restore::Manifest manifest_;
};

// Runs each case twice: the first call takes the fault and must fail as listed, the second must
// succeed. That second call also shows the fault is used up, so cases that share an endpoint do
// not disturb one another.
TEST_F(FaultTest, ControlPlaneFaultsAreClientErrors) {
  struct Case {
    const char* name;
    std::string_view endpoint;
    Fault fault;
    std::function<base::Status()> call;
    std::string code;
    bool retryable;
    // The HTTP status the client error carries; 0 when the transfer broke, even though a dropped
    // reply does send its status line.
    int status;
  };
  auto status = [this] { return StatusOf(client_.Status(kFaultsCtx, done_)); };
  auto initiate = [this] {
    // Several cases repeat this same initiation, also after it has succeeded, so the test relies
    // on the repeat being accepted.
    return StatusOf(client_.Initiate(kFaultsCtx, ManifestFor(bytes_, "machine_a", "new"), "new"));
  };
  auto manifest = [this] {
    return StatusOf(client_.CreateRestoreManifest(kFaultsCtx, {.Mode = "whole"}, ""));
  };
  auto refresh = [this] {
    return StatusOf(client_.RefreshRestoreDownload(kFaultsCtx, manifest_.ManifestID, done_, 1));
  };
  // With no code in the fault the client derives one, and it depends on the endpoint: a bare 404
  // is a retryable "endpoint_unavailable" when creating a manifest but a final "not_found" when
  // refreshing a download. A code that is sent is kept, as "x" shows. The bare 503 and the 500 are
  // expected to be retryable although their faults leave that flag false, so the flag alone does
  // not decide it.
  const std::vector<Case> cases = {
      {"unavailable", endpoints::kArtifactsInitiate, Fault::Status(503), initiate,
       "control_unavailable", true, 503},
      {"quota", endpoints::kArtifactsInitiate, Fault::QuotaExceeded(), initiate, "quota_exceeded",
       true, 429},
      {"revoked", endpoints::kArtifactsInitiate, Fault::MachineRevoked(), initiate,
       "machine_revoked", false, 401},
      {"forbidden", endpoints::kArtifactsInitiate, Fault::Status(403, "machine_forbidden"),
       initiate, "machine_forbidden", false, 403},
      {"dropped", endpoints::kArtifactsInitiate, Fault::Drop(), initiate, "control_unavailable",
       true, 0},
      {"object missing", endpoints::kArtifactsStatus, Fault::Status(404, "object_missing"), status,
       "object_missing", false, 404},
      {"server code", endpoints::kArtifactsStatus, Fault::Status(500, "x"), status, "x", true, 500},
      {"manifest 404", endpoints::kRestoresCreate, Fault::Status(404), manifest,
       "endpoint_unavailable", true, 404},
      {"refresh 404", endpoints::kRestoresRefresh, Fault::Status(404), refresh, "not_found", false,
       404},
      {"refresh redirect", endpoints::kRestoresRefresh, Fault::Status(302), refresh,
       "control_redirect", true, 302},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cloud_->InjectFault(tc.endpoint, tc.fault);
    base::Status failed = tc.call();
    // An assertion, not an expectation, because the next line reads the error, which exists just
    // when the call failed.
    ASSERT_FALSE(failed.has_value());
    artifactsync::ClientError ce = ClientErrorOf(failed.error());
    EXPECT_EQ(ce.Code, tc.code);
    EXPECT_EQ(ce.Retryable, tc.retryable);
    EXPECT_EQ(ce.StatusCode, tc.status);
    base::Status after = tc.call();
    EXPECT_TRUE(after.has_value()) << after.error().message();
  }
}

TEST_F(FaultTest, AFaultLastsForTheCallsItWasGiven) {
  // Queued behind each other on one endpoint, so calls 1 and 2 take the 503, call 3 the quota
  // fault, and call 4 finds the queue empty.
  cloud_->InjectFault(endpoints::kArtifactsStatus, Fault::Status(503), 2);
  cloud_->InjectFault(endpoints::kArtifactsStatus, Fault::QuotaExceeded());
  std::vector<std::string> codes;
  for (int i = 0; i < 4; ++i) {
    auto got = client_.Status(kFaultsCtx, done_);
    // Puts the state of a good reply and the code of a failed one in the same list, so a single
    // comparison checks both the outcomes and their order.
    codes.push_back(got ? got->Artifact.State : ClientErrorOf(got.error()).Code);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"control_unavailable", "control_unavailable",
                                             "quota_exceeded", "verified"}));
  // A faulted call changes nothing: the other endpoints were never touched.
  EXPECT_EQ(cloud_->Requests(endpoints::kArtifactsStatus).size(), 4u);
}

TEST_F(FaultTest, AStalledReplyOutlastsTheCallersDeadline) {
  // Held far longer than any load delays the caller (the stand-in lets
  // it go when it stops).
  cloud_->InjectFault(endpoints::kArtifactsStatus, Fault::Stall(10 * base::kMinute));
  // The deadline has to be far shorter than the stall, so that it is certain to end the call
  // first.
  base::Context soon = kFaultsCtx.WithTimeout(300 * base::kMillisecond);
  auto got = client_.Status(soon, done_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(ClientErrorOf(got.error()).Code, "control_unavailable");
  // The code alone would also fit a 503 or a dropped reply; the wrapped cause proves that the
  // deadline ended the call.
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().message();
}

// Faults on the storage URLs themselves, after a valid operation was handed out. The upload cases
// share one operation, which must still be usable after each failure and each success.
TEST_F(FaultTest, SignedURLFaults) {
  struct Case {
    const char* name;
    std::string_view endpoint;
    Fault fault;
    bool upload;  // else a download
    std::string code;
    int times = 1;
  };
  // The number of drops equals the downloader's default number of attempts. With fewer, a later
  // attempt would succeed and hide the fault; with more, the leftovers would fail the call that is
  // expected to succeed afterwards.
  const std::vector<Case> cases = {
      // Refused by the server while the operation is still valid for the client.
      {"upload URL expired at the server", endpoints::kStorageUpload, Fault::Expired(), true,
       "direct_upload_forbidden"},
      {"upload dropped", endpoints::kStorageUpload, Fault::Drop(), true,
       "direct_upload_unavailable"},
      {"upload store down", endpoints::kStorageUpload, Fault::Status(503), true,
       "direct_upload_failed"},
      {"download URL expired at the server", endpoints::kStorageDownload, Fault::Expired(), false,
       "download_unavailable"},
      // A download asks again after a transfer that breaks, as often as it tries.
      {"download dropped", endpoints::kStorageDownload, Fault::Drop(), false,
       "download_unavailable", artifactsync::restore::HTTPDownloader{}.Attempts},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cloud_->InjectFault(tc.endpoint, tc.fault, tc.times);
    base::Status failed = tc.upload ? UploadOpen() : DownloadDone();
    ASSERT_FALSE(failed.has_value());
    // The two directions report differently: an upload fails with a ClientError that has a code,
    // while a download's code is the beginning of its message.
    if (tc.upload)
      EXPECT_EQ(ClientErrorOf(failed.error()).Code, tc.code);
    else
      EXPECT_EQ(failed.error().message().substr(0, tc.code.size()), tc.code);
    base::Status after = tc.upload ? UploadOpen() : DownloadDone();
    EXPECT_TRUE(after.has_value()) << after.error().message();
  }
}

// A download cut mid-way keeps the bytes that arrived; the next call, from
// where they end, brings the rest.
TEST_F(FaultTest, ADownloadCutMidWayDeliversItsFirstBytes) {
  struct Case {
    const char* name;
    Fault fault;
    // Both cases end in the same message, so the wrapped cause is what tells a closed connection
    // from a silent one.
    const base::Error* cause;
  };
  const Case cases[] = {
      {"dropped", Fault::DropAfter(70), &http::ErrBodyRead},
      {"stalled", Fault::StallAfter(70, 10 * base::kMinute), &http::ErrStalled},
  };
  const auto& op = *manifest_.Entries[0].Download;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One fault and one attempt: the first Download uses up the fault, and the second runs
    // undisturbed.
    cloud_->InjectFault(endpoints::kStorageDownload, tc.fault);
    artifactsync::restore::HTTPDownloader d;
    // Lowered so that the stalled case is given up after about a second instead of waiting out the
    // ten-minute hold.
    d.LowSpeedTime = base::kSecond;
    d.Attempts = 1;  // what one request leaves
    MemoryWriter out;
    auto cut = d.Download(kFaultsCtx, op, 0, &out);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "download_unavailable");
    EXPECT_TRUE(base::Is(cut.error(), *tc.cause));
    // The bytes that came before the break must already be in the writer, with nothing after them,
    // or resuming at 70 would leave a gap or a repeat.
    EXPECT_EQ(out.data(), bytes_.substr(0, 70));

    // Goes on in the same writer from offset 70. Bytes counts what this call brought, 200 - 70 =
    // 130, not the total, and the writer then holds the whole object.
    auto rest = d.Download(kFaultsCtx, op, 70, &out);
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    EXPECT_EQ(*rest, (artifactsync::restore::DownloadResult{.StartOffset = 70, .Bytes = 130}));
    EXPECT_EQ(out.data(), bytes_);
  }
}

// Here the expiry is visible in the operation itself, so the client refuses before it contacts
// storage. In SignedURLFaults the operation looks valid and the server refuses it, which gives
// other codes.
TEST_F(FaultTest, OperationsHandedOutExpiredAreRefusedBeforeSending) {
  cloud_->InjectFault(endpoints::kArtifactsResume, Fault::Expired());
  auto plan = client_.Resume(kFaultsCtx, open_.Artifact.ArtifactID, {}, "resume");
  // The resume itself succeeds; the fault changes just the expiry of the operations in its reply.
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->Operations.size(), 1u);
  artifactsync::StringReader reader(bytes_);
  auto up = client_.Upload(kFaultsCtx, plan->Operations[0], reader);
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(ClientErrorOf(up.error()).Code, "upload_expired");
  EXPECT_TRUE(ClientErrorOf(up.error()).Retryable);

  cloud_->InjectFault(endpoints::kRestoresRefresh, Fault::Expired());
  auto op = client_.RefreshRestoreDownload(kFaultsCtx, manifest_.ManifestID, done_, 1);
  ASSERT_TRUE(op.has_value()) << op.error().message();
  MemoryWriter out;
  auto down = client_.Download(kFaultsCtx, *op, 0, &out);
  ASSERT_FALSE(down.has_value());
  // "download_expired" tells this apart from "download_unavailable", the result when storage was
  // asked and refused.
  EXPECT_EQ(down.error().message(), "download_expired");

  // The request log is the proof that neither refused transfer was sent.
  EXPECT_TRUE(cloud_->Requests(endpoints::kStorageUpload).size() == 1u);  // SetUp's upload only
  EXPECT_TRUE(cloud_->Requests(endpoints::kStorageDownload).empty());
}

// Each of these clients has its own form of error, so each is checked by what it offers: a message
// prefix, a plain failure, a typed APIError or a full message.
TEST_F(FaultTest, FaultsOfTheOtherClients) {
  const std::string token = cloud_->IssueToken(kDefaultAccount, "machine_a");
  syncclient::Client sync{.Endpoint = cloud_.url(), .Token = token};
  shareclient::Client shares{.Endpoint = cloud_.url(), .Token = token};
  setupbackup::Client setup{.Endpoint = cloud_.url(), .Token = token};

  cloud_->InjectFault(endpoints::kRecordBatches, Fault::Status(503, "maintenance"));
  // The batch carries no records; the 503 is answered whatever it holds.
  syncmodel::BatchRequest empty;
  empty.ClientID = "machine_a";
  empty.IdempotencyKey = "b";
  auto batch = sync.UploadBatch(kFaultsCtx, empty);
  ASSERT_FALSE(batch.has_value());
  // Just the prefix is compared, since the rest of the message comes from the reply.
  EXPECT_TRUE(batch.error().message().starts_with("sync upload returned 503: "))
      << batch.error().message();

  cloud_->InjectFault(endpoints::kRecordSnapshot, Fault::Drop());
  EXPECT_FALSE(sync.SessionSnapshot(kFaultsCtx, "sess-a").has_value());

  // A snapshot that says more follow, then the same one as it is.
  cloud_->AddGeneratedSession(
      {.id = "gen", .messages = 2, .message_bytes = 10, .page_messages = 2});
  // Taken by the first pass of the loop. The session's 2 messages fit its page of 2, so the honest
  // second reply says nothing follows, and the equal message count shows that the fault altered
  // the flag alone.
  cloud_->InjectFault(endpoints::kRecordSnapshot, Fault::MoreFollows());
  for (bool more : {true, false}) {
    auto snapshot = sync.SessionSnapshot(kFaultsCtx, "gen");
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    EXPECT_EQ(snapshot->HasMore, more);
    EXPECT_EQ(snapshot->Messages.size(), 2u);
  }

  cloud_->InjectFault(endpoints::kSharesList, Fault::Status(401));
  auto listed = shares.List(kFaultsCtx, "");
  ASSERT_FALSE(listed.has_value());
  // As gives null when the error is of another type, so the pointer is asserted before its status
  // is read.
  const auto* api = base::As<shareclient::APIError>(listed.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);

  cloud_->InjectFault(endpoints::kSetupList, Fault::Status(500));
  auto backups = setup.List(kFaultsCtx, "machine_a");
  ASSERT_FALSE(backups.has_value());
  EXPECT_EQ(backups.error().message(), "setup Cloud request failed (500)");
  // The fault was for one call, so the same listing now succeeds.
  EXPECT_TRUE(setup.List(kFaultsCtx, "machine_a").has_value());
}

}  // namespace
}  // namespace strovia::fakes
