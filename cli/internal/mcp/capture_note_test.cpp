/*
 * Runs capture_note through the fixture's Call and then reads the archive back, so each check
 * covers both the answer and what was stored. Capture turns a successful call into its response;
 * the tests then follow the session id into the session, message and chunk tables, and into
 * search. Two tests capture twice under one id to show that the later note replaces the earlier
 * one, chunks included. The slug rules are checked apart, on the id function itself, with no
 * archive.
 */
#include <gtest/gtest.h>

#include <regex>

#include "cli/internal/mcp/capture_note_internal.h"
#include "cli/internal/mcp/mcp_testing.h"
#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/store/search/search.h"
#include "core/store/tables/chunks.h"

namespace strovia::mcp {
namespace {

using testing::Args;

class CaptureNoteTest : public testing::ArchiveTest {
 protected:
  // An expectation that fails here does not end the function, and ASSERT cannot be used where a
  // value is returned. So a failed call is recorded, and the early return keeps the code from
  // reading a response that is not there.
  CaptureNoteResponse Capture(std::string_view args) {
    auto r = Call("capture_note", args);
    EXPECT_TRUE(r.has_value()) << args << ": " << r.error().message();
    if (!r) return {};
    return std::get<CaptureNoteResponse>(*r);
  }
};

TEST_F(CaptureNoteTest, NoteWithOnlyItsTextGetsAGeneratedId) {
  // The expected text has no outer spaces while the argument does: the digest and the stored
  // message are both made from the trimmed note.
  const std::string note = "remember the --dry-run flag before deploys";
  CaptureNoteResponse got = Capture(R"({"note":"  remember the --dry-run flag before deploys  "})");

  const std::string digest = base::HexEncode(base::Sha256(note)).substr(0, 12);
  // The slug lower-cases the generated id, so "T" and "Z" appear here as "t" and "z";
  // SourceSessionID below keeps them in upper case.
  EXPECT_EQ(got.SessionID, "import:note:20260102t100000z-" + digest);
  EXPECT_EQ(got.Citation, got.SessionID + ":0-0");
  EXPECT_FALSE(got.ChunkID.empty());
  EXPECT_EQ(got.Redactions, 0);

  auto session = store_->GetSession(got.SessionID);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->SourceType, "import");
  EXPECT_EQ(session->SourceSessionID, "20260102T100000Z-" + digest);
  EXPECT_EQ(session->Title, "MCP note");
  EXPECT_EQ(session->Status, "active");
  EXPECT_EQ(session->MessageCount, 1);
  EXPECT_EQ(session->StartedAt, testing::Clock().Now());
  EXPECT_EQ(session->Metadata, (schema::StringMap{{"kind", "mcp_note"}}));
  auto messages = store_->ListMessages(got.SessionID);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].ID, got.SessionID + ":message:0000");
  EXPECT_EQ((*messages)[0].Role, "user");
  EXPECT_EQ((*messages)[0].Text, note);

  // The note is searchable at once.
  auto found = Call("search_sessions", R"({"query":"dry run"})");
  ASSERT_TRUE(found) << found.error().message();
  const auto& results = std::get<SearchResponse>(*found).Results;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].SessionID, got.SessionID);
}

TEST_F(CaptureNoteTest, SessionFieldsFromArguments) {
  // The blank "id" is passed over and "note_id" is used instead. "account", "machine" and "path"
  // are the second names of their fields, taken because the first names are absent.
  CaptureNoteResponse got = Capture(
      R"({"note":"n","note_id":"Alt","id":" ","title":"Plan","account":"me","machine":"m1",)"
      R"("path":"/src/app","repo_remote":"git@x:app.git","branch":"main"})");
  EXPECT_EQ(got.SessionID, "import:note:alt");
  auto s = store_->GetSession(got.SessionID);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->SourceSessionID, "Alt");
  EXPECT_EQ(s->Title, "Plan");
  EXPECT_EQ(s->AccountHint, "me");
  EXPECT_EQ(s->MachineID, "m1");
  EXPECT_EQ(s->ProjectPath, "/src/app");
  EXPECT_EQ(s->RepoRemote, "git@x:app.git");
  EXPECT_EQ(s->Branch, "main");
}

TEST_F(CaptureNoteTest, SameIdUpdatesTheNoteInPlace) {
  CaptureNoteResponse first = Capture(R"({"note":"first draft","id":"n1"})");
  // "n1" and "N1" give the same slug, hence one session; the unslugged id stored with it is the
  // one from the latest capture.
  CaptureNoteResponse second = Capture(R"({"note":"second version","id":"N1"})");
  EXPECT_EQ(first.SessionID, "import:note:n1");
  EXPECT_EQ(second.SessionID, first.SessionID);
  auto sessions = store_->ListSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].SourceSessionID, "N1");
  auto messages = store_->ListMessages(first.SessionID);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].Text, "second version");
}

TEST_F(CaptureNoteTest, AShorterNoteReplacesEveryChunkOfTheLongerOne) {
  // The 400 sentences come to about 18,000 characters, enough to be cut into more than one chunk.
  std::string long_note;
  for (int i = 0; i < 400; ++i)
    long_note += "paragraph " + std::to_string(i) + " about the zebra migration plan. ";
  const CaptureNoteResponse first = Capture(R"({"id":"plan","note":")" + long_note + R"("})");
  auto before = sqlite::ListChunks(*store_, first.SessionID, 100);
  ASSERT_TRUE(before) << before.error().message();
  // With a single chunk the second capture would overwrite it by id alone, and the test would
  // prove nothing about leftover chunks.
  ASSERT_GT(before->size(), 1u) << "the long note must span several chunks";

  const CaptureNoteResponse second = Capture(R"({"id":"plan","note":"short giraffe note"})");
  EXPECT_EQ(second.SessionID, first.SessionID);
  auto after = sqlite::ListChunks(*store_, first.SessionID, 100);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_TRUE(base::Contains((*after)[0].Text, "short giraffe note")) << (*after)[0].Text;
  // "zebra" occurs in the long note and not in the short one, so a hit here can come only from a
  // chunk that outlived the replacement.
  auto stale = sqlite::SearchChunks(*store_, "zebra", 10);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_TRUE(stale->empty()) << "the earlier note is still searchable";
}

TEST_F(CaptureNoteTest, RequiresANote) {
  // A missing note and a blank one fail alike, and giving an id does not help. The empty session
  // list below shows that the check comes before the write.
  for (const char* args : {R"({})", R"({"note":"   ","id":"x"})"}) {
    auto r = Call("capture_note", args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), "note is required");
  }
  auto sessions = store_->ListSessions();
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
}

TEST(SlugIDTest, Cases) {
  // The literals with "\xc3\x9c" and "\xff" are split because the letters after them are hex
  // digits, which the compiler would otherwise read as part of the escape. The two bytes of the
  // first character give a single "-", which is then trimmed from the front.
  const std::pair<std::string, std::string> cases[] = {
      {"My Note/1", "my-note-1"},
      {"///", "note"},
      {"", "note"},
      {"  Keep_these:chars.ok-1  ", "keep_these:chars.ok-1"},
      {"\xc3\x9c"
       "ber Ding",
       "ber-ding"},  // one "-" per character, then trimmed
      {"a\xff"
       "b",
       "a-b"},
      {"--x--", "x"},
  };
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(internal::slugID(id), want) << id;
  }
}

}  // namespace
}  // namespace strovia::mcp
