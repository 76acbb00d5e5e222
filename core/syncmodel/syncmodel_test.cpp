/*
 * Pins the JSON form of the sync records by comparing whole marshalled texts, so a change in
 * member order, omission or escaping fails a test. The writing tests start from default values and
 * fill in members step by step, which shows what appears with each one. The last test goes the
 * other way and shows what Unmarshal tolerates and where it stops.
 */
#include "core/syncmodel/syncmodel.h"

#include <gtest/gtest.h>

namespace strovia::syncmodel {
namespace {

// Despite its name it does not end the test: a failure is recorded and an empty text returned,
// which then fails the caller's comparison too.
template <typename T>
std::string MarshalOrDie(const T& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

TEST(SyncModelTest, SessionRecordOmitsOnlyOptionalTexts) {
  SessionRecord bare;
  bare.ID = "s1";
  bare.SourceType = "codex";
  bare.SourceSessionID = "src";
  // The seven optional texts are left out, but the empty status, the zero times and the zero
  // counts are still written.
  EXPECT_EQ(MarshalOrDie(bare),
            R"({"id":"s1","sourceType":"codex","sourceSessionId":"src","status":"",)"
            R"("startedAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("messageCount":0,"eventCount":0})");

  SessionRecord full = bare;
  full.AccountHint = "a";
  full.MachineID = "m";
  full.ProjectPath = "/p";
  full.RepoRemote = "r";
  full.Branch = "main";
  full.Title = "T";
  full.Status = "active";
  full.StartedAt = base::Time::Unix(1767348000, 500000000);
  // The same instant as StartedAt without its half second; the offset of 7200 seconds changes only
  // how it is written, 12:00:00+02:00 instead of 10:00:00Z.
  full.UpdatedAt = base::Time::Unix(1767348000).WithOffset(2 * 3600);
  full.MessageCount = 3;
  full.EventCount = 1;
  full.ContentHash = "sha256:ab";
  EXPECT_EQ(MarshalOrDie(full),
            R"({"id":"s1","sourceType":"codex","sourceSessionId":"src","accountHint":"a",)"
            R"("machineId":"m","projectPath":"/p","repoRemote":"r","branch":"main","title":"T",)"
            R"("status":"active","startedAt":"2026-01-02T10:00:00.5Z",)"
            R"("updatedAt":"2026-01-02T12:00:00+02:00","messageCount":3,"eventCount":1,)"
            R"("contentHash":"sha256:ab"})");
}

TEST(SyncModelTest, FindingMessageSeqZeroIsWrittenAbsentIsNot) {
  RedactionFinding f;
  f.ID = "f";
  f.SessionID = "s";
  f.RuleID = "jwt";
  f.Severity = "high";
  f.SpanStart = 1;
  f.SpanEnd = 9;
  f.Status = "detected";
  const std::string tail =
      R"("ruleId":"jwt","severity":"high","spanStart":1,"spanEnd":9,"status":"detected",)"
      R"("createdAt":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(MarshalOrDie(f), R"({"id":"f","sessionId":"s",)" + tail);
  // An optional that holds 0 is present, so it is written; only an optional without a value is
  // left out.
  f.MessageSeq = 0;
  EXPECT_EQ(MarshalOrDie(f), R"({"id":"f","sessionId":"s","messageSeq":0,)" + tail);
  f.MessageID = "m";
  f.ChunkID = "c";
  f.MessageSeq = -3;
  EXPECT_EQ(MarshalOrDie(f),
            R"({"id":"f","sessionId":"s","messageId":"m","messageSeq":-3,"chunkId":"c",)" + tail);
}

TEST(SyncModelTest, BatchListsAndEscapes) {
  BatchRequest b;
  b.ClientID = "local";
  b.SourceType = "import";
  b.SourceWatermark = "w";
  b.IdempotencyKey = "sync_1";
  EXPECT_EQ(MarshalOrDie(b),
            R"({"clientId":"local","sourceType":"import","sourceWatermark":"w",)"
            R"("idempotencyKey":"sync_1","sessions":[],"chunks":[],"redactionFindings":[]})");

  ChunkRecord c;
  c.ID = "c";
  c.SessionID = "s";
  c.Type = "command";
  c.Text = "a<b>&c\u2028";
  c.Commands = {"ls"};
  b.Chunks.push_back(c);
  // Filled by position, so reordering the members of MessageRecord would break this line. Unix(0)
  // is 1970, not the zero time, which is written as year 1.
  b.Messages.push_back(MessageRecord{"m", "s", 0, "user", "x", base::Time::Unix(0)});
  b.PreviousServerWatermark = "srv";
  EXPECT_EQ(MarshalOrDie(b),
            R"({"clientId":"local","sourceType":"import","sourceWatermark":"w",)"
            R"("previousServerWatermark":"srv","idempotencyKey":"sync_1","sessions":[],)"
            R"("messages":[{"id":"m","sessionId":"s","seq":0,"role":"user","text":"x",)"
            R"("createdAt":"1970-01-01T00:00:00Z"}],)"
            R"("chunks":[{"id":"c","sessionId":"s","type":"command",)"
            R"("text":"a\u003cb\u003e\u0026c\u2028","msgStart":0,"msgEnd":0,"commands":["ls"]}],)"
            R"("redactionFindings":[]})");
}

TEST(SyncModelTest, SnapshotOmitsEmptyMessagesAndFindings) {
  Snapshot s;
  s.ServerWatermark = "w";
  // Findings are omitted when empty here, whereas an empty list of them in a BatchRequest is
  // written as `[]`.
  EXPECT_EQ(MarshalOrDie(s),
            R"({"serverWatermark":"w","sessions":[],"chunks":[],"hasMore":false})");
  EXPECT_EQ(MarshalOrDie(BatchAccepted{true, "w2", 7}),
            R"({"accepted":true,"serverWatermark":"w2","appliedCount":7})");
}

TEST(SyncModelTest, ReadingIsLenient) {
  Snapshot s;
  ASSERT_TRUE(json::Unmarshal(
      R"({"SERVERWATERMARK":"w","sessions":[{"ID":"s1","title":null,"startedAt":"2026-01-02T10:00:00Z","extra":1}],)"
      R"("messages":null,"redactionFindings":[{"id":"f","messageSeq":null},{"id":"g","messageSeq":0}],)"
      R"("hasMore":true,"unknown":{"x":[1]}})",
      s));
  EXPECT_EQ(s.ServerWatermark, "w");
  ASSERT_EQ(s.Sessions.size(), 1u);
  EXPECT_EQ(s.Sessions[0].ID, "s1");
  EXPECT_EQ(s.Sessions[0].Title, "");
  EXPECT_EQ(s.Sessions[0].StartedAt, base::Time::Unix(1767348000));
  EXPECT_TRUE(s.Sessions[0].UpdatedAt.IsZero());
  EXPECT_TRUE(s.Messages.empty());
  ASSERT_EQ(s.RedactionFindings.size(), 2u);
  // A null leaves the optional without a value, while an explicit 0 in the second finding is kept
  // as 0.
  EXPECT_FALSE(s.RedactionFindings[0].MessageSeq.has_value());
  EXPECT_EQ(s.RedactionFindings[1].MessageSeq, std::optional<int64_t>(0));
  EXPECT_TRUE(s.HasMore);

  // Leniency covers unknown, absent and null members, not wrong types: a text where an integer
  // belongs is an error.
  BatchAccepted a;
  EXPECT_FALSE(json::Unmarshal(R"({"appliedCount":"seven"})", a));
}

}  // namespace
}  // namespace strovia::syncmodel
