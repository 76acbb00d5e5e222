/*
 * Checks the record converters on their own, without a store: which blank fields get a default,
 * which values pass through unchanged, and which records are refused with what message. Each test
 * starts from a sound record made by the testing helpers and changes only the fields it is about,
 * so a failure points at those fields.
 */
#include <gtest/gtest.h>

#include "core/syncrestore/syncrestore.h"
#include "core/syncrestore/syncrestore_testing.h"

namespace strovia::syncrestore {
namespace {

using namespace syncrestore::testing;

// Drops the converted value and keeps success or error, so that converters with different result
// types fit the one std::function type in the table below.
template <typename T>
base::Status Outcome(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

TEST(ConvertTest, SessionDefaultsAndWordsAsReceived) {
  syncmodel::SessionRecord r = SessionRecord("s1");
  // A source session id of one space counts as blank, so the session's own id "s1" is expected in
  // its place.
  r.SourceSessionID = " ";
  r.Status = "";
  r.AccountHint = "acct";
  r.ProjectPath = "/p";
  r.RepoRemote = "git@x";
  r.Branch = "main";
  r.EventCount = 4;
  auto s = internal::sessionToSchema(r);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ID, "s1");
  EXPECT_EQ(s->SourceSessionID, "s1");
  EXPECT_EQ(s->Status, "active");
  EXPECT_EQ(s->AccountHint, "acct");
  EXPECT_EQ(s->ProjectPath, "/p");
  EXPECT_EQ(s->RepoRemote, "git@x");
  EXPECT_EQ(s->Branch, "main");
  EXPECT_EQ(s->MachineID, "machine-a");
  EXPECT_EQ(s->Title, "title s1");
  EXPECT_EQ(s->EventCount, 4);
  EXPECT_EQ(s->ContentHash, "hash-s1");
  EXPECT_EQ(s->UpdatedAt, r.UpdatedAt);
  EXPECT_TRUE(s->Metadata.empty());

  // A word in another case is accepted and kept as it came.
  r.SourceType = " Codex ";
  r.Status = "ARCHIVED";
  s = internal::sessionToSchema(r);
  ASSERT_TRUE(s) << s.error().message();
  // The parsers accept other case and outer spaces, but the converter stores the received text.
  // Code that compares stored words must therefore not expect the canonical spelling.
  EXPECT_EQ(s->SourceType, " Codex ");
  EXPECT_EQ(s->Status, "ARCHIVED");
}

TEST(ConvertTest, MessageChunkAndFindingDefaults) {
  syncmodel::MessageRecord m = MessageRecord("s1", 3);
  m.Role = "";
  auto msg = internal::messageToSchema(m);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->Role, "unknown");
  EXPECT_EQ(msg->Seq, 3);
  EXPECT_EQ(msg->Text, m.Text);
  EXPECT_EQ(msg->CreatedAt, m.CreatedAt);

  syncmodel::ChunkRecord c = ChunkRecord("s1", "c1", "text");
  c.Type = "";
  c.Symbols = {"main"};
  c.FilePaths = {"a.go"};
  c.Commands = {"ls"};
  auto chunk = internal::chunkToSchema(c);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(chunk->Type, "conversation");
  EXPECT_EQ(chunk->Symbols, c.Symbols);
  EXPECT_EQ(chunk->FilePaths, c.FilePaths);
  EXPECT_EQ(chunk->Commands, c.Commands);
  EXPECT_EQ(chunk->MsgEnd, 1);

  syncmodel::RedactionFinding f = FindingRecord("s1", "f1");
  f.Severity = "";
  f.Status = "";
  // Unlike the source type, the message id is trimmed: "  s1:m0 " becomes "s1:m0" in the metadata.
  f.MessageID = "  s1:m0 ";
  auto finding = internal::findingToSchema(f);
  ASSERT_TRUE(finding) << finding.error().message();
  EXPECT_EQ(finding->Severity, "low");
  EXPECT_EQ(finding->Status, "detected");
  // The sequence comes from FindingRecord, which sets it to 0; as metadata it turns into the
  // string "0".
  EXPECT_EQ(finding->Metadata, (schema::StringMap{{"message_id", "s1:m0"}, {"message_seq", "0"}}));
  EXPECT_EQ(finding->Span.Start, 2);
  EXPECT_EQ(finding->Span.End, 6);
  EXPECT_EQ(finding->RuleID, "aws_access_key");

  // With a blank message id and no sequence, neither key may appear, not even with an empty value.
  f.MessageID = " ";
  f.MessageSeq.reset();
  finding = internal::findingToSchema(f);
  ASSERT_TRUE(finding) << finding.error().message();
  EXPECT_TRUE(finding->Metadata.empty());
}

TEST(ConvertTest, RefusesBadRecords) {
  struct Case {
    const char* name;
    std::function<base::Status()> convert;
    std::string want;
  };
  // Builds a table entry from a change to a sound record. The inner lambda captures the change by
  // copy because it runs in the loop below, long after this call has returned.
  auto session = [](auto change) {
    return [change] {
      syncmodel::SessionRecord r = SessionRecord("s1");
      change(r);
      return Outcome(internal::sessionToSchema(r));
    };
  };
  auto finding = [](auto change) {
    return [change] {
      syncmodel::RedactionFinding r = FindingRecord("s1", "f1");
      change(r);
      return Outcome(internal::findingToSchema(r));
    };
  };
  // Messages are compared whole. Unknown words are reported by the parsers, without the record's
  // id, while a missing source type and a negative sequence are reported by the converters, which
  // name the record.
  const std::vector<Case> cases = {
      {"no source type", session([](auto& r) { r.SourceType = " "; }),
       R"(session "s1" sourceType is required)"},
      {"unknown source type", session([](auto& r) { r.SourceType = "vim"; }),
       R"(unknown source type "vim")"},
      {"unknown status", session([](auto& r) { r.Status = "gone"; }),
       R"(unknown session status "gone")"},
      {"unknown role",
       [] {
         auto r = MessageRecord("s1", 0);
         r.Role = "robot";
         return Outcome(internal::messageToSchema(r));
       },
       R"(unknown message role "robot")"},
      {"unknown chunk type",
       [] {
         auto r = ChunkRecord("s1", "c1", "x");
         r.Type = "poem";
         return Outcome(internal::chunkToSchema(r));
       },
       R"(unknown chunk type "poem")"},
      {"unknown severity", finding([](auto& r) { r.Severity = "dire"; }),
       R"(unknown redaction severity "dire")"},
      {"unknown finding status", finding([](auto& r) { r.Status = "fixed"; }),
       R"(unknown redaction status "fixed")"},
      {"negative message seq", finding([](auto& r) { r.MessageSeq = -1; }),
       R"(redaction finding "f1" messageSeq must be non-negative)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion runs only here, under SCOPED_TRACE, so a failure is reported with its case
    // name.
    base::Status st = c.convert();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace strovia::syncrestore
