#include "cli/internal/daemon/share_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"
#include "core/sharepreview/sharepreview_testing.h"
#include "core/store/tables/redaction_review.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::daemon {
namespace {

using clibase::testing::ScopedEnv;
using sharepreview::testing::kAWSKey;
using sharepreview::testing::kAWSMarker;

// The id of the finding over the key in message 2 of the secret session.
const std::string kKeyFinding = "s1:redaction:0002:00";

// The archive, its directory and ctx_ come from the base fixture. manager_ keeps a bare pointer to
// the store, which holds because members of this class are destroyed before those of its base.
class ShareManagerTest : public sharepreview::testing::ArchiveTest {
 protected:
  void SetUp() override {
    // The base goes first: the import and the manager's constructor both use what it sets up.
    ArchiveTest::SetUp();
    ImportSecretSession();
    manager_ = std::make_unique<desktopShareManager>(dir_.path(), store_.get());
  }

  // A stored login of the data directory for the stand-in.
  void LogIn() {
    token_ = cloud_->IssueToken(fakes::kDefaultAccount, "machine_a");
    // The endpoint is stored with a trailing slash on purpose; the links expected later have a
    // single slash before "v1", so they also check the trimming.
    ASSERT_TRUE(base::WriteFile(dir_.path() + "/credentials.json",
                                R"({"endpoint":")" + cloud_.url() + R"(/","token":")" + token_ +
                                    R"(","principal":{"userId":"user_standin"}})")
                    .has_value());
  }

  // Previews once, so that the finding is stored, and acknowledges it.
  void Acknowledge(const std::string& id) {
    // Every test that acknowledges therefore runs one unedited preview first, over the whole
    // session.
    ASSERT_TRUE(manager_->Preview(ctx_, "s1", {}, {}).has_value());
    auto acked = sqlite::UpdateRedactionStatus(*store_, id, "acked");
    ASSERT_TRUE(acked.has_value()) << acked.error().message();
  }

  // The default request has no range, edits or expiry, so it covers the whole session; tests set
  // those fields on the copy they get.
  api::DesktopSharePublishRequest Request(std::string visibility = "unlisted") {
    return {.SessionID = "s1", .Visibility = std::move(visibility)};
  }

  // Selects the file backend, so that the credentials.json written by LogIn is the login the
  // manager reads.
  ScopedEnv backend_{"STROVIA_CREDENTIALS_BACKEND", "file"};
  // The command line's variables must not reach the manager.
  ScopedEnv endpoint_env_{"STROVIA_CLOUD_ENDPOINT", "http://127.0.0.1:9"};
  // If the manager used this token or the endpoint above, the signed-out checks would not end in
  // ErrCloudLoginRequired.
  ScopedEnv token_env_{"STROVIA_CLOUD_TOKEN", "env-token"};
  fakes::testing::Running cloud_;
  std::string token_;
  std::unique_ptr<desktopShareManager> manager_;
};

TEST_F(ShareManagerTest, PreviewShowsBlockersUntilTheFindingIsAcknowledged) {
  // The blanks around the id check the trimming; the preview must answer with the stored id "s1".
  auto blocked = manager_->Preview(ctx_, " s1 ", {}, {});
  ASSERT_TRUE(blocked.has_value()) << blocked.error().message();
  EXPECT_FALSE(blocked->Ready);
  EXPECT_EQ(blocked->SessionID, "s1");
  EXPECT_EQ(blocked->Title, "title s1");
  ASSERT_EQ(blocked->RedactionBlockers.size(), 1u);
  EXPECT_EQ(blocked->RedactionBlockers[0].ID, kKeyFinding);
  EXPECT_EQ(blocked->RedactionBlockers[0].Message, "2");
  ASSERT_EQ(blocked->Messages.size(), 4u);
  // Index 1 is message 2. The key is already replaced by its marker while the preview is still
  // blocked, so acknowledging decides whether the session may be shared, not whether the key is
  // shown.
  EXPECT_EQ(blocked->Messages[1].Text, "use key " + kAWSMarker + " now");

  Acknowledge(kKeyFinding);
  // The range 1 to 3 leaves out message 4, and the first edit drops message 1, so messages 2 and 3
  // remain. The second edit covers the whole text of message 3, which is why only the manual
  // marker is left of it.
  const std::vector<sharepreview::DraftEdit> edits = {
      {.MessageID = "s1:m1", .Action = "exclude_message"},
      {.MessageID = "s1:m3", .Action = "redact_selection", .Start = 0, .End = 2}};
  auto ready = manager_->Preview(ctx_, "s1", {.Start = 1, .End = 3, .Applied = true}, edits);
  ASSERT_TRUE(ready.has_value()) << ready.error().message();
  EXPECT_TRUE(ready->Ready);
  EXPECT_TRUE(ready->RedactionBlockers.empty());
  EXPECT_EQ(ready->MessageRange.End, 3);
  // The edits come back as they were given, including the one whose message is gone.
  EXPECT_EQ(ready->DraftEdits.size(), 2u);
  ASSERT_EQ(ready->Messages.size(), 2u);
  EXPECT_EQ(ready->Messages[0].Seq, 2);
  EXPECT_EQ(ready->Messages[1].Text, "[REDACTED:manual]");
}

TEST_F(ShareManagerTest, RefusalsBeforeThePreview) {
  struct Case {
    std::string session;
    sharepreview::MessageRange range;
    std::string message;
  };
  // One case per condition of the range check: a negative start, then an end before the start.
  // Both set Applied, without which the bounds are not looked at.
  const std::vector<Case> cases = {
      {" ", {}, "session id is required"},
      {"s1",
       {.Start = -1, .End = 2, .Applied = true},
       "message range must be a non-negative inclusive range"},
      {"s1",
       {.Start = 3, .End = 2, .Applied = true},
       "message range must be a non-negative inclusive range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = manager_->Preview(ctx_, c.session, c.range, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // A successful preview stores its findings, so an empty list shows that these refusals came
  // before the scan.
  EXPECT_TRUE(StoredFindings("s1").empty());
  auto missing = manager_->Preview(ctx_, "nope", {}, {});
  ASSERT_FALSE(missing.has_value());
  // The store's error passes through unchanged, so a missing session can be told from other
  // failures.
  EXPECT_TRUE(base::Is(missing.error(), sqlite::ErrNotFound)) << missing.error().message();
}

TEST_F(ShareManagerTest, PublishRefusesABadVisibilityABlockedPreviewAndAMissingLogin) {
  // A bad visibility is refused before anything is read or stored.
  auto capital = manager_->Publish(ctx_, Request("Public"));
  // Visibility is case-sensitive: "Public" is refused although "public" is accepted.
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().message(), "visibility must be unlisted or public");
  EXPECT_TRUE(StoredFindings("s1").empty());

  // Blocked comes before any login is looked up (there is none).
  auto blocked = manager_->Publish(ctx_, Request());
  // The same request is used three times in this test, and the outcome changes only with the state
  // around it: finding open, login missing, login unreadable.
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(base::Is(blocked.error(), api::ErrShareBlocked));
  EXPECT_EQ(blocked.error().message(),
            "share is blocked by redaction review: 1 high or critical finding(s) require review");

  Acknowledge(kKeyFinding);
  auto signed_out = manager_->Publish(ctx_, Request());
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_TRUE(base::Is(signed_out.error(), api::ErrCloudLoginRequired))
      << signed_out.error().message();
  // List and Revoke have no preview step, so with valid arguments the missing login is the first
  // thing that stops them.
  EXPECT_TRUE(base::Is(manager_->List(ctx_, "s1").error(), api::ErrCloudLoginRequired));
  EXPECT_TRUE(base::Is(manager_->Revoke(ctx_, "sh").error(), api::ErrCloudLoginRequired));
  EXPECT_TRUE(cloud_->Requests().empty());  // the environment's endpoint was not used either

  // A credentials file that exists but does not parse must be reported as such, not as being
  // signed out.
  ASSERT_TRUE(base::WriteFile(dir_.path() + "/credentials.json", "{not json").has_value());
  auto unreadable = manager_->Publish(ctx_, Request());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with(
      "resolve Cloud login: load stored Cloud credentials:"))
      << unreadable.error().message();
}

TEST_F(ShareManagerTest, PublishSendsTheRedactedPreviewThenListAndRevoke) {
  LogIn();
  Acknowledge(kKeyFinding);
  // The blanks check that the trimmed visibility is what gets sent and returned.
  api::DesktopSharePublishRequest req = Request(" public ");
  // The +02:00 offset must survive into the request body as written, not be converted to UTC.
  req.ExpiresAt = base::ParseRFC3339("2099-05-01T12:00:00+02:00").value();
  req.DraftEdits = {{.MessageID = "s1:m4", .Action = "exclude_message"}};
  auto share = manager_->Publish(ctx_, req);
  ASSERT_TRUE(share.has_value()) << share.error().message();
  EXPECT_EQ(share->SessionID, "s1");
  EXPECT_EQ(share->Visibility, "public");
  EXPECT_EQ(share->URL, cloud_.url() + "/v1/public/shares/" + share->Slug);

  auto sent = cloud_->Requests(fakes::endpoints::kSharesCreate);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(fakes::CarriesBearer(sent[0], token_));
  const std::string& body = sent[0].body;
  // The acknowledged key still leaves only as its marker.
  EXPECT_EQ(body.find(kAWSKey), std::string::npos) << body;
  EXPECT_NE(body.find("use key " + kAWSMarker + " now"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("previewId":"strovia-share-preview-v1:s1")"), std::string::npos) << body;
  // Matching one run of text fixes the order of the three fields as well as their values.
  EXPECT_NE(
      body.find(
          R"("expiresAt":"2099-05-01T12:00:00+02:00","redactionSafe":true,"redactionBlockers":0)"),
      std::string::npos)
      << body;
  EXPECT_EQ(body.find("s1:m4"), std::string::npos) << body;  // excluded by the draft edit

  auto listed = manager_->List(ctx_, "s1");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Slug, share->Slug);
  EXPECT_EQ((*listed)[0].URL, share->URL);
  // A session without shares gives an empty list, not an error.
  auto none = manager_->List(ctx_, "s2");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto revoked = manager_->Revoke(ctx_, " " + share->Slug + " ");
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
  EXPECT_TRUE(revoked->RevokedAt.has_value());
  // A slug the cloud does not know goes out and comes back as a 404, unlike the blank one below,
  // which is refused locally.
  auto unknown = manager_->Revoke(ctx_, "sh_unknown");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "revoke share: share API returned 404");
  ASSERT_NE(base::As<shareclient::APIError>(unknown.error()), nullptr);
  EXPECT_EQ(manager_->Revoke(ctx_, "  ").error().message(), "share slug is required");
  EXPECT_EQ(manager_->List(ctx_, "").error().message(), "session id is required");
}

TEST_F(ShareManagerTest, ExcludingEveryMessageSendsNoMessages) {
  LogIn();
  Acknowledge(kKeyFinding);
  api::DesktopSharePublishRequest req = Request();
  // Only messages 3 and 4 are in range and both are excluded. The finding in message 2 is
  // acknowledged all the same, so no blocker can interfere.
  req.MessageRange = {.Start = 3, .End = 4, .Applied = true};
  req.DraftEdits = {{.MessageID = "s1:m3", .Action = "exclude_message"},
                    {.MessageID = "s1:m4", .Action = "exclude_message"}};
  auto share = manager_->Publish(ctx_, req);
  ASSERT_TRUE(share.has_value()) << share.error().message();
  auto sent = cloud_->Requests(fakes::endpoints::kSharesCreate);
  ASSERT_EQ(sent.size(), 1u);
  // The "messages" key must be absent altogether; an empty array in the body would fail here.
  EXPECT_EQ(sent[0].body.find("\"messages\""), std::string::npos) << sent[0].body;
}

TEST_F(ShareManagerTest, ACloudRefusalKeepsItsStatus) {
  LogIn();
  Acknowledge(kKeyFinding);
  cloud_->InjectFault(fakes::endpoints::kSharesCreate, fakes::Fault::Status(422));
  auto refused = manager_->Publish(ctx_, Request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "publish share: share API returned 422");
  ASSERT_NE(base::As<shareclient::APIError>(refused.error()), nullptr);
  // The status must be readable from the typed error beneath the "publish share" text, not just
  // from the message.
  EXPECT_EQ(base::As<shareclient::APIError>(refused.error())->Status, 422);
}

TEST(PublicShareURL, ProductionLinksAndEndpointLinks) {
  struct Case {
    std::string endpoint, slug, want;
  };
  // The second case combines blanks, capitals, a port and a slug with a slash and a blank: the
  // host still matches, and "a/b c" becomes the single segment "a%2Fb%20c". The fourth host only
  // begins like the production one and keeps its own link. The last does not parse as a URL with a
  // host, so its text is used as it stands.
  const std::vector<Case> cases = {
      {"https://api.strovia.app", "sh_1", "https://strovia.app/s/sh_1"},
      {" HTTPS://API.Strovia.APP:443/ ", "a/b c", "https://strovia.app/s/a%2Fb%20c"},
      {"http://127.0.0.1:8080//", "sh_1", "http://127.0.0.1:8080/v1/public/shares/sh_1"},
      {"https://api.strovia.app.example.com", "x",
       "https://api.strovia.app.example.com/v1/public/shares/x"},
      {"not a url", "x", "not a url/v1/public/shares/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(publicShareURL(c.endpoint, c.slug), c.want);
  }
}

}  // namespace
}  // namespace strovia::daemon
