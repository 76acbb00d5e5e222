/*
 * Runs the review reads and the status update against in-memory stores filled through
 * ImportSession, so that the import, the SQL and the row scan are exercised together. The helpers
 * build findings that differ only in session, id and time, and reduce a result to its ids where
 * order is what matters. Raw SQL is used where the public calls cannot reach: to look at a stored
 * column, or to overwrite one with text that does not parse. Each test opens its own store, so no
 * rows carry over.
 */
#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sqlite {
namespace {

using testing::MakeSession;

// The message id in the metadata is derived from the session, so a finding of "s1" carries
// "s1:m0". No status is given here; the first test expects such a finding to read back as
// "detected".
schema::RedactionFinding MakeFinding(const std::string& session, const std::string& id,
                                     int64_t created) {
  return testing::MakeFinding(session, id,
                              {.RuleID = "openai_key",
                               .Severity = "critical",
                               .Span = {3, 9},
                               .CreatedAt = base::Time::Unix(created),
                               .Metadata = {{"message_id", session + ":m0"}}});
}

// ASSERT_TRUE returns from this helper only: after a failed import the test is marked as failed
// but goes on with whatever the store holds.
void Import(Store& store, schema::Session session, std::vector<schema::RedactionFinding> findings) {
  SessionImport in;
  in.Session = std::move(session);
  in.RedactionFindings = std::move(findings);
  auto st = sqlite::ImportSession(store, in);
  ASSERT_TRUE(st) << st.error().message();
}

std::vector<std::string> IDs(const std::vector<RedactionReview>& reviews) {
  std::vector<std::string> out;
  for (const RedactionReview& r : reviews) out.push_back(r.ID);
  return out;
}

TEST(RedactionReviewTest, ListsNewestFirstWithSession) {
  auto store = testing::OpenOrDie(":memory:");
  std::vector<schema::RedactionFinding> findings;
  // f00 to f54 get the times 1000 to 1054. With the two ties at 2000, "s1" has 57 findings, more
  // than the default limit of 50.
  for (int i = 0; i < 55; ++i)
    findings.push_back(MakeFinding("s1", fmt::format("f{:02}", i), 1000 + i));
  // Stored in the reverse of the expected order, so that insertion order alone cannot make the tie
  // check pass.
  findings.push_back(MakeFinding("s1", "tie-b", 2000));
  findings.push_back(MakeFinding("s1", "tie-a", 2000));
  Import(*store, MakeSession("s1"), findings);
  schema::Session untitled = MakeSession("s2");
  untitled.Title = "";
  untitled.SourceType = "claude_code";
  Import(*store, untitled, {MakeFinding("s2", "other", 1)});

  // A limit of 0 selects the default: 50 of the 58 findings stored. The oldest, "other" at time 1,
  // falls outside and is read through its session below.
  auto list = sqlite::ListRedactionFindings(*store, 0);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ((*list)[0].ID, "tie-a");
  EXPECT_EQ((*list)[1].ID, "tie-b");
  EXPECT_EQ((*list)[2].ID, "f54");
  const RedactionReview& r = (*list)[2];
  EXPECT_EQ(r.SessionID, "s1");
  EXPECT_EQ(r.SessionTitle, "title s1");
  EXPECT_EQ(r.SourceType, "codex");
  EXPECT_EQ(r.RuleID, "openai_key");
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_EQ(r.Span.Start, 3);
  EXPECT_EQ(r.Span.End, 9);
  EXPECT_EQ(r.Status, "detected");
  EXPECT_TRUE(r.CreatedAt.Equal(base::Time::Unix(1054)));
  EXPECT_EQ(r.Metadata.at("message_id"), "s1:m0");

  auto s2 = sqlite::ListRedactionFindingsForSession(*store, "s2");
  ASSERT_TRUE(s2);
  ASSERT_EQ(IDs(*s2), std::vector<std::string>{"other"});
  EXPECT_EQ((*s2)[0].SessionTitle, "");
  EXPECT_EQ((*s2)[0].SourceType, "claude_code");

  // All 55 + 2 findings come back, since the list of one session has no limit.
  auto s1 = sqlite::ListRedactionFindingsForSession(*store, "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->size(), 57u);

  // An unknown session is an error and not an empty list.
  EXPECT_TRUE(testing::IsNotFound(sqlite::ListRedactionFindingsForSession(*store, "nope")));
  auto blank = sqlite::ListRedactionFindingsForSession(*store, " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session id is required");
}

TEST(RedactionReviewTest, GetAndUpdateStatus) {
  auto store = testing::OpenOrDie(":memory:");
  Import(*store, MakeSession("s1"), {MakeFinding("s1", "f1", 100)});

  auto missing = sqlite::GetRedactionFinding(*store, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found: redaction finding \"nope\"");

  auto acked = sqlite::UpdateRedactionStatus(*store, "f1", " ACKED ");
  ASSERT_TRUE(acked) << acked.error().message();
  EXPECT_EQ(acked->Status, "acked");
  // Read with plain SQL to show that the normalized word is in the column itself, and not only in
  // the value returned.
  EXPECT_EQ(testing::QueryText(*store, "SELECT status FROM redaction_findings WHERE id = 'f1'"),
            "acked");
  // The same status again still finds the row.
  auto again = sqlite::UpdateRedactionStatus(*store, "f1", "acked");
  ASSERT_TRUE(again) << again.error().message();
  // No transition is refused.
  auto back = sqlite::UpdateRedactionStatus(*store, "f1", "purged");
  ASSERT_TRUE(back);
  back = sqlite::UpdateRedactionStatus(*store, "f1", "detected");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, "detected");

  // Only the first case gets as far as the UPDATE and fails because no row matched; the other two
  // are refused on their arguments, so their errors must not count as not-found.
  struct Bad {
    std::string id, status, want;
    bool not_found;
  };
  const std::vector<Bad> bad = {
      {"nope", "acked", "not found: redaction finding \"nope\"", true},
      {"f1", "ignored", "unknown redaction status \"ignored\"", false},
      {"  ", "acked", "redaction finding id is required", false},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.want);
    auto r = sqlite::UpdateRedactionStatus(*store, b.id, b.status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.want);
    EXPECT_EQ(base::Is(r.error(), ErrNotFound), b.not_found);
  }
}

TEST(RedactionReviewTest, StoredValuesThatDoNotParse) {
  auto store = testing::OpenOrDie(":memory:");
  Import(*store, MakeSession("s1"), {MakeFinding("s1", "f1", 100), MakeFinding("s1", "f2", 200)});
  // A bad time and bad metadata read as zero values...
  testing::ExecOrDie(
      *store,
      "UPDATE redaction_findings SET created_at = 'yesterday', metadata = '[1]' WHERE id = 'f1'");
  auto f1 = sqlite::GetRedactionFinding(*store, "f1");
  ASSERT_TRUE(f1) << f1.error().message();
  EXPECT_TRUE(f1->CreatedAt.IsZero());
  EXPECT_TRUE(f1->Metadata.empty());

  // ...but an unknown severity fails every read that meets it.
  testing::ExecOrDie(*store, "UPDATE redaction_findings SET severity = 'severe' WHERE id = 'f2'");
  // Reading one finding wraps the parser's error with its own prefix, while the list below passes
  // the same error on bare.
  auto get = sqlite::GetRedactionFinding(*store, "f2");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "get redaction finding: unknown redaction severity \"severe\"");
  // The limit of 10 takes in both findings, and the bad one fails the whole list although "f1" can
  // still be read alone.
  auto list = sqlite::ListRedactionFindings(*store, 10);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "unknown redaction severity \"severe\"");
  EXPECT_TRUE(sqlite::GetRedactionFinding(*store, "f1").has_value());
}

}  // namespace
}  // namespace strovia::sqlite
