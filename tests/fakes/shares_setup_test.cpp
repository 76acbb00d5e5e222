// Shares and setup backups through their clients against the stand-in:
// publish, list and revoke; back up a setup bundle on one machine, list it
// and download it back, verified, on another.
#include <gtest/gtest.h>

#include "core/setupbackup/bundle.h"
#include "core/setupbackup/cloud_client.h"
#include "core/shareclient/shareclient.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::fakes {
namespace {

const base::Context kSharesCtx = base::Context::Background();

shareclient::CreateRequest ShareOf(std::string session) {
  return shareclient::CreateRequest{
      .PreviewID = std::string(shareclient::kPreviewSchema) + ":" + session,
      .SessionID = session,
      .Title = "Fix the parser",
      .Visibility = "unlisted",
      .MessageRange = {.Start = 1, .End = 2, .Applied = true},
      .RedactionSafe = true,
      .Messages = {{.ID = session + ":m1", .Seq = 1, .Role = "user", .Text = "please fix it"}}};
}

// Follows one share from publishing to revocation, with a second session beside it to show that
// the filter works, then looks at the same shares from another account.
TEST(Shares, PublishListAndRevoke) {
  testing::Running cloud;
  shareclient::Client c{.Endpoint = cloud.url(),
                        .Token = cloud->IssueToken(kDefaultAccount, "machine_a")};

  auto a = c.Create(kSharesCtx, ShareOf("s1"));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_FALSE(a->Slug.empty());
  EXPECT_EQ(a->MessageRange, (shareclient::MessageRange{.Start = 1, .End = 2, .Applied = true}));
  EXPECT_FALSE(a->RevokedAt.has_value());
  ASSERT_TRUE(c.Create(kSharesCtx, ShareOf("s2")).has_value());

  // The blanks around the session id must not matter: the filter still finds the one share of s1.
  auto listed = c.List(kSharesCtx, " s1 ");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], *a);
  // An empty session id means no filter, so both shares come back.
  EXPECT_EQ(c.List(kSharesCtx, "").value().size(), 2u);

  auto revoked = c.Revoke(kSharesCtx, a->Slug);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
  ASSERT_TRUE(revoked->RevokedAt.has_value());
  // Revoking again succeeds and must report the first revocation time, not a new one.
  auto again = c.Revoke(kSharesCtx, a->Slug);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->RevokedAt, revoked->RevokedAt);
  // The share stays in the list after its revocation, now with the time set.
  EXPECT_EQ(c.List(kSharesCtx, "s1").value().at(0).RevokedAt, revoked->RevokedAt);

  // Another account sees none of them.
  cloud->AddAccount({.UserID = "user_other", .Plan = "free"});
  shareclient::Client stranger{.Endpoint = cloud.url(),
                               .Token = cloud->IssueToken("user_other", "")};
  // The stranger's token is valid, so the call succeeds and the list is merely empty. Revoking by
  // a known slug gives 404 below.
  EXPECT_TRUE(stranger.List(kSharesCtx, "").value().empty());
  auto foreign = stranger.Revoke(kSharesCtx, a->Slug);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(base::As<shareclient::APIError>(foreign.error())->Status, 404);
}

// Each request breaks a different rule, and all must be refused with 422 by the service itself.
TEST(Shares, RefusedPreviews) {
  testing::Running cloud;
  shareclient::Client c{.Endpoint = cloud.url(), .Token = cloud->IssueToken(kDefaultAccount, "")};
  auto blocked = ShareOf("s1");
  blocked.RedactionSafe = false;
  auto foreign_preview = ShareOf("s1");
  // The preview id names s2 while the request is for s1.
  foreign_preview.PreviewID = std::string(shareclient::kPreviewSchema) + ":s2";
  auto past = ShareOf("s1");
  // This time lies in September 2001, so the share would have expired long ago.
  past.ExpiresAt = base::Time::Unix(1000000000);
  auto secret = ShareOf("s1");
  secret.Visibility = "everyone";
  for (const auto& req : {blocked, foreign_preview, past, secret}) {
    auto got = c.Create(kSharesCtx, req);
    ASSERT_FALSE(got.has_value());
    // Stops the test when the error is not an answer from the service, since the next line
    // dereferences the result.
    ASSERT_NE(base::As<shareclient::APIError>(got.error()), nullptr) << got.error().message();
    EXPECT_EQ(base::As<shareclient::APIError>(got.error())->Status, 422);
  }
  // None of the refused requests may have left a share behind.
  EXPECT_TRUE(c.List(kSharesCtx, "").value().empty());
}

// Builds a bundle of one file whose checksum and size fit its text.
setupbackup::Bundle BundleOf(std::string agent, std::string text) {
  setupbackup::File f;
  f.Path = agent == "codex" ? "AGENTS.md" : "CLAUDE.md";
  // Hash and size are taken before the text is moved into the data further down. In the same way
  // the path is chosen before the agent's name is moved.
  f.Checksum = setupbackup::Hash(text);
  f.Size = static_cast<int64_t>(text.size());
  f.Mode = 0600;
  f.Data = setupbackup::Bytes(std::move(text));
  setupbackup::Bundle b;
  b.Version = 1;
  b.Agent = std::move(agent);
  b.Files = {std::move(f)};
  return b;
}

// Two clients of one account, each bound to its own machine, show that a backup belongs to the
// machine that made it and can still be fetched from the other.
TEST(SetupBackups, BackedUpOnOneMachineAndRestoredOnAnother) {
  testing::Running cloud;
  setupbackup::Client a{.Endpoint = cloud.url(),
                        .Token = cloud->IssueToken(kDefaultAccount, "machine_a")};
  setupbackup::Client b{.Endpoint = cloud.url(),
                        .Token = cloud->IssueToken(kDefaultAccount, "machine_b")};
  const setupbackup::Bundle bundle = BundleOf("codex", "be brief\nand kind\n");

  auto made = a.Create(kSharesCtx, bundle);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The client's Create covers the whole exchange of announcing, uploading and completing, so the
  // backup is already available when it returns.
  EXPECT_EQ(made->State, "available");
  EXPECT_EQ(made->MachineID, "machine_a");
  EXPECT_EQ(made->Agent, "codex");
  // The checksum covers the encoded bundle as a whole, not the single file inside it.
  EXPECT_EQ(made->Checksum, setupbackup::Hash(setupbackup::Encode(bundle).value()));

  auto mine = b.List(kSharesCtx, "machine_a");
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0], *made);
  // Listing from machine_b does not make the backup its own.
  EXPECT_TRUE(b.List(kSharesCtx, "machine_b").value().empty());

  auto back = b.Download(kSharesCtx, made->ID);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Bundle, bundle);
  EXPECT_EQ(back->Backup, *made);

  // The bundle went up and came down without the bearer token.
  for (const LoggedRequest& r : cloud->Requests()) {
    SCOPED_TRACE(Describe(r));
    bool storage =
        r.endpoint == endpoints::kStorageUpload || r.endpoint == endpoints::kStorageDownload;
    // Each call must match exactly: storage calls go without the token, and all others carry it.
    EXPECT_EQ(HasAuthorization(r), !storage);
  }
}

// Stops the exchange at its last step. The bundle has been announced, but the completion fails, so
// the backup stays pending.
TEST(SetupBackups, AnUnfinishedBackupIsNeitherListedNorDownloaded) {
  testing::Running cloud;
  setupbackup::Client c{.Endpoint = cloud.url(),
                        .Token = cloud->IssueToken(kDefaultAccount, "machine_a")};
  cloud->InjectFault(endpoints::kSetupComplete, Fault::Status(503));
  auto made = c.Create(kSharesCtx, BundleOf("claude", "x"));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "setup Cloud request failed (503)");

  EXPECT_TRUE(c.List(kSharesCtx, "").value().empty());
  // The failed Create returns no backup, so the id is taken from the logged path of the completion
  // call.
  auto announced =
      cloud->Requests(endpoints::kSetupComplete).at(0).path;  // /v1/setup-backups/<id>/complete
  std::string id = announced.substr(std::string("/v1/setup-backups/").size());
  // From a path such as "/v1/setup-backups/sb_1/complete" the line above leaves "sb_1/complete",
  // and this cut leaves "sb_1".
  id = id.substr(0, id.find('/'));
  auto down = c.Download(kSharesCtx, id);
  ASSERT_FALSE(down.has_value());
  // The 409 shows that the backup is known but incomplete; an unknown id would give 404.
  EXPECT_EQ(down.error().message(), "setup Cloud request failed (409)");
}

}  // namespace
}  // namespace strovia::fakes
