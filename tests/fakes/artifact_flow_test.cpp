// The artifact and restore clients through whole flows against the
// stand-in: initiate, upload, complete and status; then, from another
// machine of the account, a manifest, ranged downloads and refreshes that
// bring the same bytes back.
#include <gtest/gtest.h>

#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::fakes {
namespace {

using artifactsync::HTTPClient;
using artifactsync::NewHTTPClient;
using testing::ClientErrorOf;
using testing::ManifestFor;
using testing::MemoryWriter;
using testing::UploadParts;

const base::Context kCtx = base::Context::Background();

artifactsync::restore::Scope Whole() { return artifactsync::restore::Scope{.Mode = "whole"}; }

TEST(ArtifactFlow, UploadedOnOneMachineRestoresByteForByteOnAnother) {
  testing::Running cloud;
  const std::string token_a = cloud->IssueToken(kDefaultAccount, "machine_a");
  HTTPClient a = NewHTTPClient(cloud.url(), token_a);
  const std::string bytes = testing::Object(3000);

  auto plan = a.Initiate(kCtx, ManifestFor(bytes), "strovia-artifact-job1-initiate");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->Artifact.State, "planned");
  // One operation means the 3000 bytes fit the default part size; above it the cloud would cut
  // them into at least two parts. The assertion also guards the use of receipts[0] further down.
  ASSERT_EQ(plan->Operations.size(), 1u);
  std::vector<artifactsync::Receipt> receipts = UploadParts(a, *plan, bytes);
  const std::string id = plan->Artifact.ArtifactID;

  auto done = a.Complete(kCtx, id, receipts, "strovia-artifact-job1-complete");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->Artifact.State, "verified");
  EXPECT_TRUE(done->Artifact.VerifiedAt.has_value());
  auto status = a.Status(kCtx, id);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->Artifact.State, "verified");
  EXPECT_EQ(status->AcknowledgedPartNumbers, std::vector<int>{1});
  ASSERT_EQ(status->AcknowledgedParts.size(), 1u);
  // The cloud reports ETags without their surrounding quotes, so this holds only if the client's
  // receipt carries the bare form too.
  EXPECT_EQ(status->AcknowledgedParts[0].ETag, receipts[0].ETag);
  // The manifest has been through JSON, the cloud's store and JSON again by now, and must still
  // equal a freshly built one.
  EXPECT_EQ(status->Artifact.Manifest, ManifestFor(bytes));

  // Same account, other machine: what was backed up belongs to the account, while the entry below
  // still names machine_a as its origin.
  HTTPClient b = NewHTTPClient(cloud.url(), cloud->IssueToken(kDefaultAccount, "machine_b"));
  auto manifest = b.CreateRestoreManifest(kCtx, Whole(), "strovia-restore-1");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  ASSERT_EQ(manifest->Entries.size(), 1u);
  const auto& entry = manifest->Entries[0];
  EXPECT_EQ(entry.Classification, "source_backed");
  ASSERT_TRUE(entry.Artifact.has_value());
  EXPECT_EQ(entry.Artifact->ArtifactID, id);
  EXPECT_EQ(entry.Artifact->SessionID, "sess-a");
  EXPECT_EQ(entry.Artifact->MachineID, "machine_a");
  EXPECT_EQ(entry.Artifact->ByteLength, 3000);
  EXPECT_EQ(entry.Artifact->Checksum, "sha256:" + testing::Sha256Hex(bytes));
  EXPECT_EQ(manifest->MachineLabels.count("machine_a"), 1u);
  EXPECT_EQ(manifest->SourceBackedCount, 1);
  ASSERT_TRUE(entry.Download.has_value());

  MemoryWriter out;
  auto got = b.Download(kCtx, *entry.Download, 0, &out);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(out.data(), bytes);

  // The bearer token went to the control plane and never to storage.
  for (const LoggedRequest& r : cloud->Requests()) {
    SCOPED_TRACE(Describe(r));
    // Storage goes by the signed URL, so a request there needs no token, and an Authorization
    // header on it would leak the account's token.
    if (r.endpoint == endpoints::kStorageUpload || r.endpoint == endpoints::kStorageDownload)
      EXPECT_FALSE(HasAuthorization(r));
    else
      EXPECT_EQ(AuthorizationScheme(r), "Bearer");
  }
  EXPECT_TRUE(CarriesBearer(cloud->Requests(endpoints::kArtifactsInitiate).at(0), token_a));
  EXPECT_EQ(cloud->Requests(endpoints::kArtifactsInitiate).at(0).Header("Idempotency-Key"),
            "strovia-artifact-job1-initiate");
}

TEST(ArtifactFlow, PartsGoUpAcrossAResumeAndComeBackInRanges) {
  // With 1000-byte parts, 2500 bytes need (2500 + 999) / 1000 = 3 parts, of 1000, 1000 and 500
  // bytes.
  testing::Running cloud(Options{.part_size = 1000});
  HTTPClient c = NewHTTPClient(cloud.url(), cloud->IssueToken(kDefaultAccount, "machine_a"));
  const std::string bytes = testing::Object(2500);

  auto plan = c.Initiate(kCtx, ManifestFor(bytes), "k-initiate");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->PartSize, 1000);
  ASSERT_EQ(plan->Operations.size(), 3u);
  EXPECT_EQ(plan->Operations[2].ContentLength, 500);
  const std::string id = plan->Artifact.ArtifactID;

  // Only the first part goes up before the connection is "lost".
  artifactsync::Plan first = *plan;
  first.Operations.resize(1);
  std::vector<artifactsync::Receipt> receipts = UploadParts(c, first, bytes);
  auto midway = c.Status(kCtx, id);
  ASSERT_TRUE(midway.has_value());
  EXPECT_EQ(midway->Artifact.State, "uploading");
  EXPECT_EQ(midway->AcknowledgedPartNumbers, std::vector<int>{1});

  // The cloud signs new operations for the two missing parts only; part 1 stays acknowledged and
  // gets none.
  auto resumed = c.Resume(kCtx, id, {2, 3}, "k-resume");
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  ASSERT_EQ(resumed->Operations.size(), 2u);
  EXPECT_EQ(resumed->Operations[0].PartNumber, 2);
  EXPECT_EQ(resumed->AcknowledgedPartNumbers, std::vector<int>{1});
  // Appending keeps the receipts in part order, so that receipts[0] and receipts[2] below are
  // those of parts 1 and 3.
  for (auto& r : UploadParts(c, *resumed, bytes)) receipts.push_back(r);

  // Every part is stored by now, so leaving out the receipt of part 2 gives "part_mismatch" and
  // not "parts_missing". A refused completion changes nothing in the cloud, which is why the same
  // call with all three receipts can pass right after.
  auto incomplete = c.Complete(kCtx, id, {receipts[0], receipts[2]}, "k-complete");
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(ClientErrorOf(incomplete.error()).Code, "part_mismatch");
  auto done = c.Complete(kCtx, id, receipts, "k-complete");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->Artifact.State, "verified");

  auto manifest = c.CreateRestoreManifest(kCtx, Whole(), "r-1");
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->Entries.size(), 1u);
  const auto& entry = manifest->Entries[0];

  // A download that broke after 1234 bytes goes on from there.
  MemoryWriter out(bytes.substr(0, 1234));
  // The writer already holds the first 1234 bytes and the download has to append to them: only the
  // 1266 missing bytes may arrive, or the comparison with the full object fails.
  auto rest = c.Download(kCtx, *entry.Download, 1234, &out);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(rest->StartOffset, 1234);
  EXPECT_EQ(rest->Bytes, 2500 - 1234);
  EXPECT_EQ(out.data(), bytes);
  EXPECT_EQ(cloud->Requests(endpoints::kStorageDownload).back().Header("Range"), "bytes=1234-");

  // A fresh download operation for the same artifact works as the first.
  auto fresh = c.RefreshRestoreDownload(kCtx, manifest->ManifestID, id, entry.Artifact->Generation);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_NE(fresh->URL, entry.Download->URL);
  MemoryWriter again;
  ASSERT_TRUE(c.Download(kCtx, *fresh, 0, &again).has_value());
  EXPECT_EQ(again.data(), bytes);

  // Generation 9 is not the one in the manifest entry, and the refresh has to refuse it even
  // though the manifest and artifact IDs are right.
  auto wrong_generation = c.RefreshRestoreDownload(kCtx, manifest->ManifestID, id, 9);
  ASSERT_FALSE(wrong_generation.has_value());
  EXPECT_EQ(ClientErrorOf(wrong_generation.error()).Code, "not_found");
}

TEST(ArtifactFlow, CompletionChecksWhatArrived) {
  testing::Running cloud;
  HTTPClient c = NewHTTPClient(cloud.url(), cloud->IssueToken(kDefaultAccount, "machine_a"));
  const std::string bytes = testing::Object(400);

  // Nothing uploaded yet: the parts are missing, which may mend itself.
  auto plan = c.Initiate(kCtx, ManifestFor(bytes), "k1");
  ASSERT_TRUE(plan.has_value());
  // Even with no receipts the answer is "parts_missing", because the cloud looks for each stored
  // part before it looks for its receipt.
  auto early = c.Complete(kCtx, plan->Artifact.ArtifactID, {}, "k1-complete");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(ClientErrorOf(early.error()).Code, "parts_missing");
  EXPECT_TRUE(ClientErrorOf(early.error()).Retryable);

  // Bytes of the right length that are not the announced ones.
  std::string other = bytes;
  // One changed byte keeps the length at 400, so the upload and the receipts agree with each other
  // and only the hash of the joined object gives the change away.
  other[7] = '#';
  auto receipts = UploadParts(c, *plan, other);
  auto done = c.Complete(kCtx, plan->Artifact.ArtifactID, receipts, "k1-complete");
  // A failed verification is a result, not a client error: the call succeeds and the outcome is in
  // the state and Error.
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->Artifact.State, "quarantined");
  EXPECT_FALSE(done->Artifact.VerifiedAt.has_value());
  ASSERT_TRUE(done->Error.has_value());
  EXPECT_EQ(done->Error->Code, "checksum_mismatch");

  auto manifest = c.CreateRestoreManifest(kCtx, Whole(), "r");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->Entries.empty());
}

TEST(ArtifactFlow, TheSameIdempotencyKeyFindsTheSameArtifact) {
  testing::Running cloud;
  HTTPClient c = NewHTTPClient(cloud.url(), cloud->IssueToken(kDefaultAccount, "machine_a"));
  const std::string bytes = testing::Object(100);

  auto first = c.Initiate(kCtx, ManifestFor(bytes), "strovia-artifact-j-initiate");
  // Key and manifest both match, so the cloud finds the first artifact again and plans its missing
  // part anew.
  auto again = c.Initiate(kCtx, ManifestFor(bytes), "strovia-artifact-j-initiate");
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(again->Artifact.ArtifactID, first->Artifact.ArtifactID);
  ASSERT_EQ(again->Operations.size(), 1u);
  EXPECT_NE(again->Operations[0].URL, first->Operations[0].URL);  // freshly signed

  // One more byte changes the manifest's length and checksum, and the key is already bound to the
  // first manifest. Repeating the call cannot cure that, hence not retryable.
  auto other = c.Initiate(kCtx, ManifestFor(bytes + "x"), "strovia-artifact-j-initiate");
  ASSERT_FALSE(other.has_value());
  artifactsync::ClientError ce = ClientErrorOf(other.error());
  EXPECT_EQ(ce.Code, "idempotency_conflict");
  EXPECT_FALSE(ce.Retryable);

  // The key decides, not the content: the same bytes under another key make a second artifact.
  auto separate = c.Initiate(kCtx, ManifestFor(bytes), "strovia-artifact-k-initiate");
  ASSERT_TRUE(separate.has_value());
  EXPECT_NE(separate->Artifact.ArtifactID, first->Artifact.ArtifactID);
}

// Every remote state the uploader maps, as Status reports it, and whether a
// restore offers the artifact.
TEST(ArtifactFlow, RemoteStatesReachStatusAndDecideWhatRestores) {
  // `verified` says whether a verification time is set, apart from the state word; an empty
  // `error` means that no error is reported.
  struct Case {
    std::string state;
    bool verified;
    std::string error;
    bool restorable;
  };
  // "quarantined" appears with and without a verification time, since that decides whether it
  // restores. "reticulating" is a word the control plane has no case for: it must come through
  // Status unchanged and not restore.
  const std::vector<Case> cases = {
      {"planned", false, "", false},
      {"uploading", false, "", false},
      {"uploaded", false, "", false},
      {"verifying", false, "", false},
      {"verified", true, "", true},
      {"processing", true, "", true},
      {"searchable", true, "", true},
      {"quarantined", true, "", true},
      {"quarantined", false, "malware_suspected", false},
      {"failed", false, "processing_failed", false},
      {"expired", false, "", false},
      {"cancelled", false, "", false},
      {"reticulating", false, "", false},
  };
  testing::Running cloud;
  HTTPClient c = NewHTTPClient(cloud.url(), cloud->IssueToken(kDefaultAccount, "machine_a"));
  const std::string bytes = testing::Object(64);
  auto plan = c.Initiate(kCtx, ManifestFor(bytes), "k");
  ASSERT_TRUE(plan.has_value());
  const std::string id = plan->Artifact.ArtifactID;
  // A real upload and completion must come first. Only a completed artifact with its full object
  // is restorable, so without them the rows marked restorable would fail.
  ASSERT_TRUE(c.Complete(kCtx, id, UploadParts(c, *plan, bytes), "k-complete").has_value());

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.state + (tc.verified ? " verified" : "") + " " + tc.error);
    std::optional<base::Time> verified_at;
    if (tc.verified) verified_at = base::Time::Unix(1767348100);
    // Each round overwrites state, time and error on the one artifact, so a row without a time or
    // an error must also clear what an earlier row left.
    ASSERT_TRUE(cloud->SetArtifactState(id, tc.state, verified_at, tc.error).has_value());
    auto status = c.Status(kCtx, id);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->Artifact.State, tc.state);
    EXPECT_EQ(status->Artifact.VerifiedAt.has_value(), tc.verified);
    EXPECT_EQ(status->Error ? status->Error->Code : "", tc.error);
    EXPECT_EQ(status->Processing.LexicalReady, tc.state == "searchable");

    auto manifest = c.CreateRestoreManifest(kCtx, Whole(), "");
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->Entries.size(), tc.restorable ? 1u : 0u);
  }
}

TEST(ArtifactFlow, CancelEndsAnUploadButNotAVerifiedArtifact) {
  testing::Running cloud;
  HTTPClient c = NewHTTPClient(cloud.url(), cloud->IssueToken(kDefaultAccount, "machine_a"));
  const std::string bytes = testing::Object(64);

  auto open = c.Initiate(kCtx, ManifestFor(bytes, "machine_a", "s1"), "open");
  ASSERT_TRUE(open.has_value());
  auto cancelled =
      c.Cancel(kCtx, open->Artifact.ArtifactID, "strovia-artifact-x-cancel-source-changed");
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_EQ(cancelled->Artifact.State, "cancelled");
  // Its signed operation no longer takes the bytes.
  artifactsync::StringReader reader(bytes);
  // The operation was signed before the cancel and is otherwise unused, so the refusal has to come
  // from the storage side noticing that the artifact is closed.
  auto late = c.Upload(kCtx, open->Operations[0], reader);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(ClientErrorOf(late.error()).Code, "direct_upload_failed");

  auto kept = c.Initiate(kCtx, ManifestFor(bytes, "machine_a", "s2"), "kept");
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(c.Complete(kCtx, kept->Artifact.ArtifactID, UploadParts(c, *kept, bytes), "kept-c")
                  .has_value());
  // Cancelling a verified artifact is no error: the reply is a success with the state unchanged,
  // so a caller has to read the state to learn whether the cancel took hold.
  auto still = c.Cancel(kCtx, kept->Artifact.ArtifactID, "kept-cancel");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->Artifact.State, "verified");
}

}  // namespace
}  // namespace strovia::fakes
