// Record sync through the sync client against the stand-in: batches move a
// stream's watermark on, a stale one is a conflict, a secret is a redaction
// violation, and the session snapshot gives back what was accepted; restore
// manifests then offer such sessions as normalized-only.
#include <gtest/gtest.h>

#include "core/artifactsync/client/client.h"
#include "core/syncclient/client.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::fakes {
namespace {

const base::Context kRecordsCtx = base::Context::Background();

syncmodel::BatchRequest BatchOf(std::string key, std::string session, std::string text,
                                std::string machine = "machine_a") {
  syncmodel::BatchRequest b;
  b.ClientID = machine;
  b.SourceType = "import";
  b.SourceWatermark = "view-" + key;
  b.IdempotencyKey = key;

  syncmodel::SessionRecord s;
  s.ID = session;
  s.SourceType = "codex";
  s.SourceSessionID = "native-" + session;
  s.MachineID = machine;
  s.Title = "Fix the parser";
  s.Status = "active";
  s.StartedAt = base::Time::Unix(1767340000);
  s.UpdatedAt = base::Time::Unix(1767348000);
  s.MessageCount = 2;
  b.Sessions.push_back(s);

  // Out of order, as a batch may carry them.
  for (int seq : {2, 1}) {
    syncmodel::MessageRecord m;
    m.ID = session + ":m" + std::to_string(seq);
    m.SessionID = session;
    m.Seq = seq;
    m.Role = seq == 1 ? "user" : "assistant";
    m.Text = seq == 1 ? "please fix it" : text;
    m.CreatedAt = base::Time::Unix(1767347000 + seq);
    b.Messages.push_back(m);
  }

  syncmodel::ChunkRecord c;
  c.ID = session + ":c1";
  c.SessionID = session;
  c.Type = "conversation";
  c.Text = "please fix it";
  c.MsgStart = 1;
  c.MsgEnd = 2;
  c.FilePaths = {"src/parser.cc"};
  b.Chunks.push_back(c);
  return b;
}

class RecordsTest : public ::testing::Test {
 protected:
  testing::Running cloud_;
  syncclient::Client sync_{.Endpoint = cloud_.url(),
                           .Token = cloud_->IssueToken(kDefaultAccount, "machine_a")};
};

TEST_F(RecordsTest, WatermarksMoveOnAndAStaleOneConflicts) {
  auto first = sync_.UploadBatch(kRecordsCtx, BatchOf("q1", "s1", "done"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->Accepted);
  EXPECT_EQ(first->AppliedCount, 4);
  ASSERT_FALSE(first->ServerWatermark.empty());

  // The next entry was planned without the watermark: one conflict, then
  // the retry that names it is accepted, as sync run does.
  syncmodel::BatchRequest next = BatchOf("q2", "s2", "done too");
  auto conflict = sync_.UploadBatch(kRecordsCtx, next);
  ASSERT_FALSE(conflict.has_value());
  const auto* wc = base::As<syncclient::WatermarkConflict>(conflict.error());
  ASSERT_NE(wc, nullptr) << conflict.error().message();
  EXPECT_EQ(wc->ServerWatermark, first->ServerWatermark);
  next.PreviousServerWatermark = wc->ServerWatermark;
  auto second = sync_.UploadBatch(kRecordsCtx, next);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(second->ServerWatermark, first->ServerWatermark);

  // The same key again is the same acceptance, not a second application.
  auto replay = sync_.UploadBatch(kRecordsCtx, next);
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  EXPECT_EQ(replay->ServerWatermark, second->ServerWatermark);

  // Another machine's stream has its own watermark.
  syncclient::Client other{.Endpoint = cloud_.url(),
                           .Token = cloud_->IssueToken(kDefaultAccount, "machine_b")};
  EXPECT_TRUE(other.UploadBatch(kRecordsCtx, BatchOf("q3", "s3", "x", "machine_b")).has_value());
}

TEST_F(RecordsTest, ASecretInAnyRecordRefusesTheWholeBatch) {
  cloud_->AddRedactionRule({.needle = "AKIAIOSFODNN7EXAMPLE", .rule_id = "aws_access_key"});
  auto refused =
      sync_.UploadBatch(kRecordsCtx, BatchOf("q1", "s1", "key AKIAIOSFODNN7EXAMPLE here"));
  ASSERT_FALSE(refused.has_value());
  const auto* rv = base::As<syncclient::RedactionViolation>(refused.error());
  ASSERT_NE(rv, nullptr) << refused.error().message();
  EXPECT_EQ(rv->Reasons, std::vector<std::string>{"s1:m2:aws_access_key:reject"});
  EXPECT_FALSE(sync_.SessionSnapshot(kRecordsCtx, "s1").has_value());  // nothing was applied

  EXPECT_TRUE(
      sync_.UploadBatch(kRecordsCtx, BatchOf("q1", "s1", "key [REDACTED:aws_access_key] here"))
          .has_value());
}

TEST_F(RecordsTest, TheSnapshotGivesBackWhatWasAccepted) {
  syncmodel::BatchRequest batch = BatchOf("q1", "s/1", "done");
  auto accepted = sync_.UploadBatch(kRecordsCtx, batch);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();

  auto snap = sync_.SessionSnapshot(kRecordsCtx, " s/1 ");
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(snap->ServerWatermark, accepted->ServerWatermark);
  ASSERT_EQ(snap->Sessions.size(), 1u);
  EXPECT_EQ(json::Marshal(snap->Sessions[0]).value(), json::Marshal(batch.Sessions[0]).value());
  ASSERT_EQ(snap->Messages.size(), 2u);
  EXPECT_EQ(snap->Messages[0].Seq, 1);  // in order of their sequence
  EXPECT_EQ(json::Marshal(snap->Messages[1]).value(), json::Marshal(batch.Messages[0]).value());
  EXPECT_EQ(json::Marshal(snap->Chunks).value(), json::Marshal(batch.Chunks).value());
  EXPECT_FALSE(snap->HasMore);

  auto missing = sync_.SessionSnapshot(kRecordsCtx, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("sync session snapshot returned 404: "));
}

TEST_F(RecordsTest, ManifestsClassifyWhatTheCloudHolds) {
  // s1 only as records, s2 as records and as a verified artifact.
  ASSERT_TRUE(sync_.UploadBatch(kRecordsCtx, BatchOf("q1", "s1", "a")).has_value());
  auto b2 = BatchOf("q2", "s2", "b");
  b2.PreviousServerWatermark = sync_.SessionSnapshot(kRecordsCtx, "s1")->ServerWatermark;
  ASSERT_TRUE(sync_.UploadBatch(kRecordsCtx, b2).has_value());
  auto client = artifactsync::NewHTTPClient(cloud_.url(), sync_.Token);
  const std::string bytes = testing::Object(50);
  auto plan = client.Initiate(kRecordsCtx, testing::ManifestFor(bytes, "machine_a", "s2"), "k");
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(client
                  .Complete(kRecordsCtx, plan->Artifact.ArtifactID,
                            testing::UploadParts(client, *plan, bytes), "c")
                  .has_value());

  struct Case {
    const char* name;
    artifactsync::restore::Scope scope;
    std::vector<std::string> backfill;
    std::vector<std::string> want;  // "<classification> <session>"
    bool partial;
  };
  const std::vector<Case> cases = {
      {"whole", {.Mode = "whole"}, {}, {"source_backed s2", "normalized_only s1"}, false},
      {"backfill offered",
       {.Mode = "whole"},
       {"s1", "s9"},
       {"source_backed s2", "normalized_only s1", "backfill_available s9"},
       false},
      {"selective",
       {.Mode = "selective", .SessionIDs = {"s1", "gone"}},
       {},
       {"normalized_only s1", "unavailable gone"},
       true},
      {"other machine", {.Mode = "selective", .MachineIDs = {"machine_b"}}, {}, {}, false},
      {"before the window", {.Mode = "whole", .ActivityTo = "2025-01-01T00:00:00Z"}, {}, {}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = client.CreateRestoreManifestWithBackfill(kRecordsCtx, tc.scope, tc.backfill, "");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    std::vector<std::string> got;
    for (const auto& e : m->Entries)
      got.push_back(e.Classification + " " +
                    (e.Artifact ? e.Artifact->SessionID : e.Session->SessionID));
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(m->Partial, tc.partial);
    EXPECT_EQ(m->SourceBackedCount + m->NormalizedOnlyCount + m->BackfillAvailableCount +
                  m->UnavailableCount,
              static_cast<int64_t>(tc.want.size()));
    EXPECT_EQ(m->Scope, tc.scope);
  }
}

}  // namespace
}  // namespace strovia::fakes
