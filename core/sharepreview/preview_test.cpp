/*
 * Runs Preview against a real store and checks the bundle, the blockers and the rows it leaves
 * behind. Most tests import the same secret session, whose message 2 holds a key, and then vary
 * one thing: the stored status, the range, the draft edits or the time. Several preview the same
 * store more than once, so the order of steps inside a test matters: each preview can change the
 * stored findings the next one reads.
 */
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/sharepreview/sharepreview_testing.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sharepreview {
namespace {

using testing::kAWSKey;
using testing::kAWSMarker;
using testing::kPreviewTime;

class PreviewTest : public testing::ArchiveTest {
 protected:
  // Despite its name it does not stop the test: a failure is recorded and an empty pair comes
  // back, so the checks after it run against empty lists.
  std::pair<PreviewResult, Bundle> PreviewOrDie(const PreviewOptions& options) {
    auto got = Preview(ctx_, store_.get(), options);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? std::move(*got) : std::pair<PreviewResult, Bundle>{};
  }

  // Keeps the bundle's order, so comparing with a list checks the order of the chunks as well as
  // which ones are there.
  std::vector<std::string> ChunkIDs(const Bundle& b) {
    std::vector<std::string> out;
    for (const ChunkView& c : b.Chunks) out.push_back(c.ID);
    return out;
  }
};

// The "0002" is the sequence number of the message that holds the key, padded to four digits.
constexpr char kSecretFinding[] = "s1:redaction:0002:00";

// Follows one secret through every place it could surface: message text, chunk text, a chunk's
// command, the finding's view and the stored row.
TEST_F(PreviewTest, RedactsTheWholeSessionAndRecordsItsFindings) {
  ImportSecretSession();
  auto [result, bundle] = PreviewOrDie(Options("s1"));

  ASSERT_EQ(result.Blockers.size(), 1u);
  const Blocker& b = result.Blockers[0];
  EXPECT_EQ(b.ID, kSecretFinding);
  EXPECT_EQ(b.RuleID, "aws_access_key");
  EXPECT_EQ(b.Severity, "high");
  EXPECT_EQ(b.Status, "detected");
  // The blocker gives the message's sequence number as text, not its id.
  EXPECT_EQ(b.Message, "2");
  // Preview writes no files; only Build fills this list.
  EXPECT_TRUE(result.Files.empty());

  const Manifest& m = bundle.Manifest;
  EXPECT_EQ(m.SchemaVersion, "strovia-share-preview-v1");
  EXPECT_EQ(m.GeneratedAt, kPreviewTime);
  EXPECT_EQ(m.SessionID, "s1");
  EXPECT_EQ(m.Title, "title s1");
  EXPECT_EQ(m.Source, "codex");
  EXPECT_EQ(m.Messages, 4);
  EXPECT_EQ(m.Chunks, 3);
  EXPECT_EQ(m.RedactionFindings, 1);
  EXPECT_FALSE(m.PublicLinkCreated);
  EXPECT_EQ(result.Manifest.Messages, m.Messages);

  EXPECT_EQ(bundle.Session.ID, "s1");
  EXPECT_EQ(bundle.Session.SourceSessionID, "src-s1");
  EXPECT_EQ(bundle.Session.StartedAt, "2026-01-02T10:00:00Z");
  EXPECT_EQ(bundle.Session.UpdatedAt, "2026-01-02T10:16:40Z");

  ASSERT_EQ(bundle.Messages.size(), 4u);
  const MessageView& second = bundle.Messages[1];
  EXPECT_EQ(second.ID, "s1:m2");
  EXPECT_EQ(second.Seq, 2);
  EXPECT_EQ(second.Role, "user");
  EXPECT_EQ(second.Text, "use key " + kAWSMarker + " now");
  EXPECT_EQ(second.CreatedAt, "2026-01-02T10:00:02Z");
  EXPECT_EQ(second.CanonicalID, "s1:m2");

  ASSERT_EQ(ChunkIDs(bundle), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(bundle.Chunks[0].Text, "hello use key " + kAWSMarker);
  // The key is replaced inside the command while the rest of the command stays readable.
  EXPECT_EQ(bundle.Chunks[0].Commands, (std::vector<std::string>{"export KEY=" + kAWSMarker}));
  EXPECT_EQ(bundle.Chunks[0].Files, (std::vector<std::string>{"/src/app.go"}));
  EXPECT_EQ(bundle.Chunks[0].MsgStart, 1);
  EXPECT_EQ(bundle.Chunks[0].MsgEnd, 2);

  ASSERT_EQ(bundle.Redactions.size(), 1u);
  const RedactionView& r = bundle.Redactions[0];
  EXPECT_EQ(r.ID, kSecretFinding);
  EXPECT_EQ(r.ChunkID, "c1");
  EXPECT_EQ(r.Status, "detected");
  EXPECT_EQ(r.CreatedAt, "2026-02-01T08:00:00Z");
  // The view carries fewer entries than the stored row checked below: "field" and "value_hash"
  // stay in the archive, so no digest of the secret reaches the bundle.
  EXPECT_EQ(r.Metadata, (schema::StringMap{{"message_id", "s1:m2"}, {"message_seq", "2"}}));

  const auto stored = StoredFindings("s1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, kSecretFinding);
  EXPECT_EQ(stored[0].ChunkID, "c1");
  // "use key " is 8 bytes long and the key 20, so the span runs from 8 to 28 with the end
  // exclusive. It is measured in the stored text, not in the redacted one.
  EXPECT_EQ(stored[0].Span.Start, 8);
  EXPECT_EQ(stored[0].Span.End, 28);
  EXPECT_EQ(stored[0].Status, "detected");
  EXPECT_EQ(stored[0].CreatedAt, kPreviewTime);
  // The hash is of the key itself, which lets a later preview tell whether the acknowledged bytes
  // are still the same without storing them in the finding.
  EXPECT_EQ(stored[0].Metadata,
            (schema::StringMap{{"field", "message_text"},
                               {"message_id", "s1:m2"},
                               {"message_seq", "2"},
                               {"value_hash", base::HexEncode(base::Sha256(kAWSKey))}}));
}

// Moves one finding through three stored states, previewing after each: acked holds, purged does
// not, and acked without a hash does not.
TEST_F(PreviewTest, AnAcknowledgedFindingStaysAcknowledgedWhileItsBytesStay) {
  ImportSecretSession();
  // The first preview is what puts the finding in the store; without it there would be no row to
  // acknowledge.
  PreviewOrDie(Options("s1"));
  ASSERT_TRUE(sqlite::UpdateRedactionStatus(*store_, kSecretFinding, "acked").has_value());

  auto [acked, acked_bundle] = PreviewOrDie(Options("s1"));
  EXPECT_TRUE(acked.Blockers.empty());
  // An acknowledged finding no longer blocks but is still listed in the bundle.
  ASSERT_EQ(acked_bundle.Redactions.size(), 1u);
  EXPECT_EQ(acked_bundle.Redactions[0].Status, "acked");
  ASSERT_EQ(StoredFindings("s1").size(), 1u);
  EXPECT_EQ(StoredFindings("s1")[0].Status, "acked");

  // Purged while the secret is still in the text: detected and stored again.
  ASSERT_TRUE(sqlite::UpdateRedactionStatus(*store_, kSecretFinding, "purged").has_value());
  auto [purged, purged_bundle] = PreviewOrDie(Options("s1"));
  EXPECT_EQ(purged.Blockers.size(), 1u);
  EXPECT_EQ(purged_bundle.Redactions[0].Status, "detected");
  EXPECT_EQ(StoredFindings("s1")[0].Status, "detected");

  // An acknowledgement stored without a value hash never holds.
  schema::RedactionFinding without_hash;
  // Same id, so this row takes the place of the stored one. Rule, severity and span agree with
  // what the scan finds and Metadata stays empty, which leaves the missing hash as the reason the
  // acknowledgement is dropped.
  without_hash.ID = kSecretFinding;
  without_hash.SessionID = "s1";
  without_hash.RuleID = "aws_access_key";
  without_hash.Severity = "high";
  without_hash.Span = {8, 28};
  without_hash.Status = "acked";
  ASSERT_TRUE(sqlite::UpsertRedactionFindings(*store_, {without_hash}).has_value());
  auto [again, again_bundle] = PreviewOrDie(Options("s1"));
  EXPECT_EQ(again.Blockers.size(), 1u);
  EXPECT_EQ(StoredFindings("s1")[0].Status, "detected");
}

// Messages are kept one by one, chunks only as a whole, and findings by their message rather than
// by their chunk.
TEST_F(PreviewTest, ARangeKeepsItsMessagesAndTheChunksWhollyInside) {
  ImportSecretSession();
  PreviewOptions o = Options("s1");
  o.Range = {.Start = 2, .End = 3, .Applied = true};
  auto [result, bundle] = PreviewOrDie(o);

  ASSERT_EQ(bundle.Messages.size(), 2u);
  EXPECT_EQ(bundle.Messages[0].Seq, 2);
  EXPECT_EQ(bundle.Messages[1].Seq, 3);
  // c1 starts before the range and c3 ends after it.
  EXPECT_EQ(ChunkIDs(bundle), (std::vector<std::string>{"c2"}));
  // The message's first covering chunk still names its finding.
  ASSERT_EQ(bundle.Redactions.size(), 1u);
  // The finding points at c1 although c1 itself is not in this bundle, so a reader of the bundle
  // cannot count on finding every ChunkID among its chunks.
  EXPECT_EQ(bundle.Redactions[0].ChunkID, "c1");
  EXPECT_EQ(result.Blockers.size(), 1u);
  EXPECT_EQ(bundle.Manifest.Range.Start, 2);
  EXPECT_TRUE(bundle.Manifest.Range.Applied);

  // A range past the last message is not an error: it gives an empty bundle with no blockers, even
  // though the store still holds the finding for message 2.
  o.Range = {.Start = 10, .End = 12, .Applied = true};
  auto [empty, empty_bundle] = PreviewOrDie(o);
  EXPECT_TRUE(empty_bundle.Messages.empty());
  EXPECT_TRUE(empty_bundle.Chunks.empty());
  EXPECT_TRUE(empty_bundle.Redactions.empty());
  EXPECT_TRUE(empty.Blockers.empty());
  EXPECT_EQ(empty.Manifest.Messages, 0);
}

// Puts the key in the title, the source session id and a message id, but not in the message text,
// so each finding here comes from a field other than the text.
TEST_F(PreviewTest, SessionFieldsAndMessageIdsHaveFindingsOfTheirOwn) {
  sqlite::SessionImport in;
  in.Session = sqlite::testing::MakeSession("s2");
  in.Session.Title = "deploy " + kAWSKey;
  in.Session.SourceSessionID = "run-" + kAWSKey;
  // Sequence number 7 is what shows up as "0007" in the finding id and as "7" in the blocker
  // below.
  in.Messages.push_back(sqlite::testing::MakeMessage("s2", 7, "plain"));
  in.Messages.back().ID = "msg-" + kAWSKey;
  Import(in);

  PreviewOptions o = Options("s2");
  o.Range = {.Start = 20, .End = 30, .Applied = true};  // no message in range
  auto [result, bundle] = PreviewOrDie(o);
  std::vector<std::string> ids;
  for (const Blocker& b : result.Blockers) ids.push_back(b.ID);
  // Session fields block whatever range is asked for.
  EXPECT_EQ(ids, (std::vector<std::string>{"s2:redaction:share:title:00",
                                           "s2:redaction:share:source_session_id:00"}));
  // A session field belongs to no message, so there is no sequence number to show.
  EXPECT_EQ(result.Blockers[0].Message, "");
  EXPECT_EQ(bundle.Manifest.Title, "deploy " + kAWSMarker);
  EXPECT_EQ(bundle.Session.SourceSessionID, "run-" + kAWSMarker);
  // Must run before the whole-session preview below. So far message 7 was out of range and only
  // the two session fields have stored findings; afterwards a finding with a sequence number joins
  // them.
  for (const auto& f : StoredFindings("s2")) {
    EXPECT_EQ(f.ChunkID, "");
    EXPECT_FALSE(f.Metadata.contains("message_seq"));
  }

  auto [whole, whole_bundle] = PreviewOrDie(Options("s2"));
  // Two session fields plus the id of message 7, which is now in range.
  ASSERT_EQ(whole.Blockers.size(), 3u);
  EXPECT_EQ(whole.Blockers[2].ID, "s2:redaction:share:0007:message_id:00");
  EXPECT_EQ(whole.Blockers[2].Message, "7");
  ASSERT_EQ(whole_bundle.Messages.size(), 1u);
  EXPECT_EQ(whole_bundle.Messages[0].ID, "msg-" + kAWSMarker);
  // The stored id survives in memory, key included; the JSON layout leaves this field out.
  EXPECT_EQ(whole_bundle.Messages[0].CanonicalID, "msg-" + kAWSKey);
  EXPECT_EQ(whole_bundle.Redactions[2].Metadata.at("message_id"), "msg-" + kAWSMarker);

  // The shown id names the message in a draft edit.
  PreviewOptions edit = Options("s2");
  edit.DraftEdits = {{.MessageID = "msg-" + kAWSMarker, .Action = "exclude_message"}};
  auto [edited, edited_bundle] = PreviewOrDie(edit);
  EXPECT_TRUE(edited_bundle.Messages.empty());
  // Of the three findings only the one on the excluded message goes; the two on session fields
  // remain.
  EXPECT_EQ(edited_bundle.Redactions.size(), 2u);
}

// Editing changes what is shared, while the blocker still asks for an acknowledgement of the
// secret in the archive.
TEST_F(PreviewTest, ExcludingAMessageDropsItsViewsButNotItsBlockers) {
  ImportSecretSession();
  PreviewOptions o = Options("s1");
  o.DraftEdits = {{.MessageID = "s1:m2", .Action = "exclude_message"},
                  {.MessageID = "s1:m4", .Action = "redact_selection", .Start = 0, .End = 2}};
  auto [result, bundle] = PreviewOrDie(o);

  ASSERT_EQ(bundle.Messages.size(), 3u);
  // The selection 0 to 2 replaces the first two characters of message 4 by the marker and leaves
  // "ne". The message is third in the list because message 2 is gone.
  EXPECT_EQ(bundle.Messages[2].Text, "[REDACTED:manual]ne");
  // c1 and c2 go along with message 2, since their text would bring it back.
  EXPECT_EQ(ChunkIDs(bundle), (std::vector<std::string>{"c3"}));
  EXPECT_TRUE(bundle.Redactions.empty());
  EXPECT_EQ(bundle.Manifest.Messages, 3);
  EXPECT_EQ(bundle.Manifest.Chunks, 1);
  EXPECT_EQ(bundle.Manifest.RedactionFindings, 0);
  ASSERT_EQ(result.Blockers.size(), 1u);
  EXPECT_EQ(result.Blockers[0].ID, kSecretFinding);
}

// The edit names a message the session does not have. Preview fails at that step, after the scan's
// finding was written, so one row remains.
TEST_F(PreviewTest, AFailingDraftEditKeepsTheStoredFindings) {
  ImportSecretSession();
  PreviewOptions o = Options("s1");
  o.DraftEdits = {{.MessageID = "s1:m9", .Action = "exclude_message"}};
  auto got = Preview(ctx_, store_.get(), o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "share draft message is not in the selected range");
  EXPECT_EQ(StoredFindings("s1").size(), 1u);
}

TEST_F(PreviewTest, RefusesBadRequestsBeforeStoringAnything) {
  ImportSecretSession();
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // Each row breaks one thing and gives the full error text, so a change in wording or in the
  // order of the checks shows up here.
  struct Case {
    std::string name;
    bool no_store;
    std::string session;
    MessageRange range;
    base::Context ctx;
    std::string error;
  } cases[] = {
      {"no store", true, "s1", {}, ctx_, "store is required"},
      {"blank session", false, " \t", {}, ctx_, "session id is required"},
      {"reversed range",
       false,
       "s1",
       {.Start = 3, .End = 1, .Applied = true},
       ctx_,
       "message range end must be greater than or equal to start"},
      {"missing session", false, "nope", {}, ctx_, "not found: session \"nope\""},
      {"cancelled", false, "s1", {}, cancelled, "context canceled"},
  };
  // The trace names the row in a failure report. An unexpected success ends the whole test at that
  // row, because there would be no error to read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewOptions o = Options(c.session);
    o.Range = c.range;
    auto got = Preview(c.ctx, c.no_store ? nullptr : store_.get(), o);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A reversed range that is not applied means the whole session.
  PreviewOptions o = Options("s1");
  o.Range = {.Start = 3, .End = 1, .Applied = false};
  EXPECT_TRUE(Preview(ctx_, store_.get(), o).has_value());
  auto missing = Preview(ctx_, store_.get(), Options("nope"));
  ASSERT_FALSE(missing.has_value());
  // The wrapped sentinel is checked as well as the text, so callers can tell a missing session
  // from other failures.
  EXPECT_TRUE(base::Is(missing.error(), sqlite::ErrNotFound));
}

TEST_F(PreviewTest, AGivenTimeIsThePreviewTime) {
  ImportSecretSession();
  PreviewOptions o = Options("s1");
  // The time is given two hours ahead of UTC. The preview must keep the same instant but turn the
  // offset to 0, which is why the offset has its own check below.
  o.Now = base::Time::Unix(1700000000, 5).WithOffset(7200);
  auto [result, bundle] = PreviewOrDie(o);
  EXPECT_EQ(result.Manifest.GeneratedAt, o.Now);
  EXPECT_EQ(result.Manifest.GeneratedAt.Offset(), 0);
  // The findings carry the clock's time of the scan.
  EXPECT_EQ(bundle.Redactions[0].CreatedAt, "2026-02-01T08:00:00Z");
}

}  // namespace
}  // namespace strovia::sharepreview
