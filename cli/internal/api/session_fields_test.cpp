// The fields of a session taken from what the agent wrote (title, project
// path, remote, branch, account hint) come out of every route redacted, as
// they leave in the sync batch.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/backup_restore.h"
#include "cli/internal/api/dashboard.h"
#include "cli/internal/api/sessions.h"
#include "cli/internal/api/source_routes_testing.h"
#include "cli/internal/api/sync_boundary.h"
#include "core/redact/redact.h"
#include "tests/support/secret_samples.h"

namespace strovia::api {
namespace {

const std::string kPlantedStripe = "sk_live_R7kQ2mX9vL4tN8wP3sY6zB1c";
const std::string kPlantedAWS = "AKIAQX7T3MZP5LW2RB4K";
const std::string kPlantedGitHub = "ghp_R7kQ2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7g";
const std::string kPlantedSlack = "xoxb-263594206564-2343594206574-Zq8rT2vX9kLm4Np7";
const std::string kPlantedHF = "hf_Qx7Lk2Pz9Wq4Rt5Yv3Nb8Mc1Jd6Hs0Gf4";

std::string ShownAsSynced(const std::string& text) { return redact::RedactStandard(text); }

class SessionFieldsTest : public testing::SourceRoutesTest {
 protected:
  void SetUp() override {
    SourceRoutesTest::SetUp();
    session_ = sqlite::testing::MakeSession("s1");
    session_.Title = "Rotate keys " + kPlantedStripe;
    session_.ProjectPath = "/home/u/work/deploy " + kPlantedAWS + " keys";
    session_.RepoRemote = "https://x-access-token:" + kPlantedGitHub + "@github.com/o/r.git";
    session_.Branch = "fix." + kPlantedSlack;
    session_.AccountHint = "bot " + kPlantedHF;
    Import(session_);
  }

  // Every route's body shows none of the planted secrets.
  void ExpectNoSecret(const std::string& route) {
    auto res = Get(route);
    ASSERT_TRUE(res) << route;
    ASSERT_EQ(res->status, 200) << route << ": " << res->body;
    for (const std::string& secret :
         {kPlantedStripe, kPlantedAWS, kPlantedGitHub, kPlantedSlack, kPlantedHF}) {
      EXPECT_EQ(testsupport::LeakedSecretPart(res->body, secret), "") << route << ": " << res->body;
    }
  }

  schema::Session session_;
};

TEST_F(SessionFieldsTest, EveryRouteRedactsTheCapturedFields) {
  for (const std::string route :
       {"/api/sessions", "/api/sessions?full_archive=true", "/api/sessions/s1", "/api/dashboard",
        "/api/backup-restore", "/api/sync/review", "/api/storage-optimization"}) {
    SCOPED_TRACE(route);
    ExpectNoSecret(route);
  }
}

TEST_F(SessionFieldsTest, FieldsShowWhatTheSyncBatchSends) {
  EXPECT_EQ(ShownAsSynced(session_.RepoRemote),
            "https://x-access-token:[REDACTED:github_token]@github.com/o/r.git");
  auto check = [&](const sessionDTO& d) {
    EXPECT_EQ(d.title, ShownAsSynced(session_.Title));
    EXPECT_EQ(d.projectPath, ShownAsSynced(session_.ProjectPath));
    EXPECT_EQ(d.repoRemote, ShownAsSynced(session_.RepoRemote));
    EXPECT_EQ(d.branch, ShownAsSynced(session_.Branch));
    EXPECT_EQ(d.accountHint, ShownAsSynced(session_.AccountHint));
    EXPECT_EQ(d.machineId, session_.MachineID);
  };
  auto list = Decode<sessionsResponse>(Get("/api/sessions"));
  ASSERT_EQ(list.sessions.size(), 1u);
  check(list.sessions[0]);
  auto dash = Decode<dashboardResponse>(Get("/api/dashboard"));
  ASSERT_EQ(dash.sessions.size(), 1u);
  check(dash.sessions[0]);

  auto review = Decode<syncBoundaryReviewDTO>(Get("/api/sync/review"));
  ASSERT_EQ(review.sessions.size(), 1u);
  EXPECT_EQ(review.sessions[0].title, ShownAsSynced(session_.Title));
  EXPECT_EQ(review.sessions[0].projectPath, ShownAsSynced(session_.ProjectPath));
  EXPECT_EQ(review.sessions[0].repoRemote, ShownAsSynced(session_.RepoRemote));

  auto backup = Decode<backupRestoreSnapshotDTO>(Get("/api/backup-restore"));
  ASSERT_EQ(backup.State.Projects.size(), 1u);
  EXPECT_EQ(backup.State.Projects[0].ID, ShownAsSynced(session_.ProjectPath));
  EXPECT_EQ(backup.State.Projects[0].Label, "deploy [REDACTED:aws_access_key] keys");
  ASSERT_EQ(backup.State.Chats.size(), 1u);
  EXPECT_EQ(backup.State.Chats[0].Label, ShownAsSynced(session_.Title));
}

// Titles of sessions known only to the cloud come from the cloud's manifest;
// they are shown redacted too.
TEST(RestorePreviewLabels, SessionTitlesAreRedacted) {
  artifactsync::restore::Manifest m;
  artifactsync::restore::Entry e;
  e.Classification = "normalized_only";
  e.Session = artifactsync::restore::LegacySession{};
  e.Session->SessionID = "s9";
  e.Session->Title = "Rotate keys " + kPlantedStripe;
  m.Entries.push_back(e);
  const restorePreviewDTO preview = restorePreviewFromManifest(m);
  ASSERT_EQ(preview.Entries.size(), 1u);
  EXPECT_EQ(preview.Entries[0].Label, "Rotate keys [REDACTED:stripe_key]");
}

}  // namespace
}  // namespace strovia::api
