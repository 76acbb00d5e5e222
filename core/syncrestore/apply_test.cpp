/*
 * Runs Apply and ApplySessionPull on hand-built snapshot pages and checks the rows, counts, errors
 * and revision they leave behind. Most tests write through an ArchiveStore into an in-memory
 * SQLite archive, which the fixture opens afresh. Where the order of store calls matters, a
 * RecordingStore stands in for the archive or wraps it. Capture puts in local rows whose title and
 * text differ from those of the page records, so a test can tell whether stored data was kept or
 * overwritten. Failure tests compare row counts or the session revision to show that nothing was
 * half written.
 */
#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/syncrestore/syncrestore.h"
#include "core/syncrestore/syncrestore_testing.h"

namespace strovia::syncrestore {
namespace {

using namespace syncrestore::testing;
using sqlite::testing::QueryInt;
using sqlite::testing::QueryText;

// Fixture holding one archive per test. The member order matters: archive_ is bound to *store_, so
// it is declared after it and destroyed before it.
class SyncApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening ":memory:" gives a new, empty database, so calling SetUp again in the middle of a
    // test drops all earlier rows. archive_ must then be emplaced again, because it would still
    // refer to the old store.
    store_ = sqlite::testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
    archive_.emplace(*store_);
  }

  // Stores a session captured here, with messages 0..n-1.
  void Capture(const std::string& id, int n) {
    // Rows made here are marked as local: Capture("s1", 1) stores the title "local s1" and one
    // message with sequence 0 and text "local", while a page's session s1 has the title "title
    // s1".
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession(id);
    in.Session.Title = "local " + id;
    for (int i = 0; i < n; ++i) in.Messages.push_back(sqlite::testing::MakeMessage(id, i, "local"));
    ASSERT_TRUE(sqlite::ImportSession(*store_, in));
  }

  // A failed read gives -1, which cannot pass for the 0 expected of an untouched archive.
  int64_t Revision() { return store_->SessionRevision().value_or(-1); }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<sqlite::Store> store_;
  std::optional<ArchiveStore> archive_;
};

TEST_F(SyncApplyTest, ImportsSessionsMessagesChunksAndFindings) {
  syncmodel::Snapshot page = SessionSnapshot("s1", 2);
  page.Sessions.push_back(SessionRecord("s2"));  // no messages of its own
  auto got = Apply(ctx_, &*archive_, page);
  ASSERT_TRUE(got) << got.error().message();
  // Both session records count, with or without messages. The two messages, the chunk and the
  // finding all belong to s1.
  EXPECT_EQ(*got, (SnapshotImportResult{.ServerWatermark = "wm-1",
                                        .Sessions = 2,
                                        .Messages = 2,
                                        .Chunks = 1,
                                        .RedactionFindings = 1}));

  auto s1 = store_->GetSession("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Title, "title s1");
  // Apply adds no restore classification, whereas SessionPull::Session marks the sessions it
  // writes as pulled.
  EXPECT_TRUE(s1->Metadata.empty());
  ASSERT_EQ(store_->ListMessages("s1").value().size(), 2u);
  EXPECT_TRUE(store_->ListMessages("s2").value().empty());
  EXPECT_EQ(sqlite::testing::FTSMatches(*store_, "needle"), 1);
  // findingToSchema moves the message reference into metadata, where the values are strings:
  // sequence 0 is stored as "0" and not dropped as if it were unset.
  EXPECT_EQ(QueryText(*store_, "SELECT metadata FROM redaction_findings WHERE id = 's1:f0'"),
            R"({"message_id":"s1:m0","message_seq":"0"})");

  // The same page again converges on the same rows.
  ASSERT_TRUE(Apply(ctx_, &*archive_, page));
  // Were rows added and not matched to those already there, the second Apply would leave 4
  // messages, 2 chunks and 2 findings.
  EXPECT_EQ(store_->CountRows("messages").value(), 2);
  EXPECT_EQ(store_->CountRows("chunks").value(), 1);
  EXPECT_EQ(store_->CountRows("redaction_findings").value(), 1);
}

TEST_F(SyncApplyTest, LaterSessionRecordWins) {
  syncmodel::Snapshot page;
  // Two records with one id make one session: the count is 1, and the title comes from the record
  // later in the page.
  page.Sessions = {SessionRecord("s1"), SessionRecord("s1")};
  page.Sessions[1].Title = "second";
  auto got = Apply(ctx_, &*archive_, page);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Sessions, 1);
  EXPECT_EQ(store_->GetSession("s1").value().Title, "second");
}

TEST_F(SyncApplyTest, MessagesWithoutTheirSessionRecordGoOntoTheStoredSession) {
  Capture("s1", 1);
  syncmodel::Snapshot page;
  // Sequence 1 follows the captured message 0, so the cloud's message is added behind it and
  // becomes messages[1].
  page.Messages = {MessageRecord("s1", 1, "from the cloud")};
  auto got = Apply(ctx_, &*archive_, page);
  ASSERT_TRUE(got) << got.error().message();
  // The stored session counts as imported here although the page has no record of it; its local
  // title must survive, since only messages came.
  EXPECT_EQ(got->Sessions, 1);
  EXPECT_EQ(got->Messages, 1);
  EXPECT_EQ(store_->GetSession("s1").value().Title, "local s1");
  auto messages = store_->ListMessages("s1").value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].Text, "from the cloud");
}

TEST_F(SyncApplyTest, NothingIsWrittenWhenARecordFailsBeforeTheFirstWrite) {
  struct Case {
    const char* name;
    std::function<void(syncmodel::Snapshot&)> change;
    std::string want;
    // Set for the cases where the page names a session that is neither in the page nor in the
    // archive.
    bool not_found = false;
  };
  const std::vector<Case> cases = {
      {"messages of a session the archive lacks",
       [](auto& p) { p.Messages.push_back(MessageRecord("ghost", 0)); },
       R"(restore messages for session "ghost": not found: session "ghost")", true},
      {"a session record without a source type",
       [](auto& p) {
         p.Sessions.push_back(SessionRecord("s2"));
         p.Sessions.back().SourceType = "";
       },
       R"(session "s2" sourceType is required)"},
      {"a message with an unknown role", [](auto& p) { p.Messages.back().Role = "robot"; },
       R"(unknown message role "robot")"},
      {"chunks of a session the archive lacks",
       [](auto& p) { p.Chunks.push_back(ChunkRecord("ghost", "ghost:c0", "x")); },
       R"(restore chunks for session "ghost": not found: session "ghost")", true},
      {"findings of a session the archive lacks",
       [](auto& p) { p.RedactionFindings.push_back(FindingRecord("ghost", "ghost:f0")); },
       R"(restore redaction findings for session "ghost": not found: session "ghost")", true},
      {"a chunk with an unknown type", [](auto& p) { p.Chunks.back().Type = "poem"; },
       R"(unknown chunk type "poem")"},
      {"a finding with a negative message sequence",
       [](auto& p) { p.RedactionFindings.back().MessageSeq = -1; },
       R"(redaction finding "s1:f0" messageSeq must be non-negative)"},
  };
  // The cases can share one archive because none of them may write to it. Each page also holds a
  // sound session s1, so a sessions count of 0 shows that the bad record was found before s1 was
  // written, not merely that the bad part was left out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncmodel::Snapshot page = SessionSnapshot("s1");
    c.change(page);
    auto got = Apply(ctx_, &*archive_, page);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The message gains a "restore ..." prefix on the way up, but the error must still be
    // recognisable as ErrNotFound to callers that branch on it.
    EXPECT_EQ(base::Is(got.error(), sqlite::ErrNotFound), c.not_found);
    EXPECT_EQ(Revision(), 0);
    EXPECT_EQ(store_->CountRows("sessions").value(), 0);
  }
}

TEST_F(SyncApplyTest, WritesEachSessionAsOneImportAndStopsAtTheFirstFailure) {
  const base::Error boom = base::NewError("boom");
  struct Case {
    std::string failing;
    std::vector<std::string> want_calls;
  };
  // The first case fails no call, so both imports happen. When "import s1" fails, s2 must not be
  // tried; when "import s2" fails, s1 has already gone in.
  const std::vector<Case> cases = {
      {"", {"import s1", "import s2"}},
      {"import s1", {"import s1"}},
      {"import s2", {"import s1", "import s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    RecordingStore store;
    store.fail = [&](const std::string& call) -> std::optional<base::Error> {
      if (call == c.failing) return boom;
      return std::nullopt;
    };
    syncmodel::Snapshot page = SessionSnapshot("s1");
    page.Sessions.push_back(SessionRecord("s2"));
    auto got = Apply(ctx_, &store, page);
    // No "get" call is expected: both sessions have their record in the page, so the store need
    // not be asked for them.
    EXPECT_EQ(store.calls, c.want_calls);
    if (c.failing.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(store.imports.size(), 2u);
      const sqlite::SessionImport& s1 = store.imports[0];
      EXPECT_EQ(s1.Messages.size(), 2u);
      ASSERT_EQ(s1.Chunks.size(), 1u);
      EXPECT_EQ(s1.Chunks[0].ID, "s1:c0");
      ASSERT_EQ(s1.RedactionFindings.size(), 1u);
      EXPECT_EQ(s1.RedactionFindings[0].ID, "s1:f0");
      // Apply leaves both flags off and so adds to a stored session. SessionPull::Flush differs:
      // it sets Replace on its first batch.
      EXPECT_FALSE(s1.RejectExisting);
      EXPECT_FALSE(s1.Replace);
      EXPECT_TRUE(store.imports[1].Chunks.empty());
    } else {
      ASSERT_FALSE(got);
      // The store's own error comes back, not a new one with similar text.
      EXPECT_TRUE(got.error().SameAs(boom));
    }
  }
}

// A session's rows go in together: a failure inside the archive's write
// (here a finding whose span the archive refuses, written after the
// session, its messages and its chunks) leaves that session as it was.
TEST_F(SyncApplyTest, ASessionThatFailsPartWayLeavesTheArchiveAsItWas) {
  struct Case {
    const char* name;
    bool stored_before;   // s1 was captured here first
    bool second_session;  // the page also holds a sound session s0
    bool pull;            // through ApplySessionPull
  };
  const std::vector<Case> cases = {
      {"new session", false, false, false},
      {"stored session", true, false, false},
      {"new session by pull", false, false, true},
      {"sessions before the failing one stay", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty archive, since the end of the loop body stores s1 for good.
    SetUp();
    if (c.stored_before) Capture("s1", 1);
    const int64_t revision = Revision();

    syncmodel::Snapshot page = SessionSnapshot("s1", 2);
    // The finding ends at 6, so a start of 9 is past its end. findingToSchema copies the span
    // unchecked, which lets the record get as far as the archive's write.
    page.RedactionFindings.back().SpanStart = 9;  // after its end
    if (c.second_session) {
      // s0 comes after s1 in the page but must be written before it: Apply stops at the first
      // failure, and s0 is expected to stay. Its finding is left out on purpose, so that
      // RedactionFindings.back() is still the bad one of s1 and the finding counts below concern
      // s1 alone.
      syncmodel::Snapshot s0 = SessionSnapshot("s0", 1);
      page.Sessions.push_back(s0.Sessions[0]);
      page.Messages.push_back(s0.Messages[0]);
      page.Chunks.push_back(s0.Chunks[0]);
    }
    auto got =
        c.pull ? ApplySessionPull(ctx_, &*archive_, "s1", page) : Apply(ctx_, &*archive_, page);
    ASSERT_FALSE(got);
    // Only the word "span" is looked for, as the wording of the refusal is the archive's own.
    EXPECT_NE(got.error().message().find("span"), std::string::npos) << got.error().message();

    EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM chunks WHERE session_id = 's1'"), 0);
    EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM redaction_findings"), 0);
    // The full-text index has to be rolled back with the chunk rows, or a search would hit text
    // whose session was never stored.
    EXPECT_EQ(sqlite::testing::FTSMatches(*store_, "needle text of s1"), 0);
    std::vector<schema::Message> messages =
        store_->ListMessages("s1").value_or(std::vector<schema::Message>{});
    if (c.stored_before) {
      EXPECT_EQ(store_->GetSession("s1").value().Title, "local s1");
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].Text, "local");
    } else {
      EXPECT_FALSE(store_->GetSession("s1"));
      EXPECT_TRUE(messages.empty());
    }
    if (c.second_session) {
      // One session written is one step of the revision: s0 adds 1, and the failed s1 adds
      // nothing.
      EXPECT_EQ(Revision(), revision + 1);
      EXPECT_EQ(store_->GetSession("s0").value().Title, "title s0");
      EXPECT_EQ(store_->ListMessages("s0").value().size(), 1u);
      EXPECT_EQ(sqlite::testing::FTSMatches(*store_, "needle text of s0"), 1);
    } else {
      EXPECT_EQ(Revision(), revision);
    }

    // The page put right goes in whole, and again changes nothing.
    page.RedactionFindings.back().SpanStart = 2;
    // In the second round by pull, s1 is already stored with the pulled mark, so KeepReason lets
    // it be replaced. In the captured case the page's messages 0 and 1 give 2 rows in all, so the
    // local message 0 is overwritten and not kept beside them.
    for (int round = 0; round < 2; ++round) {
      got = c.pull ? ApplySessionPull(ctx_, &*archive_, "s1", page) : Apply(ctx_, &*archive_, page);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(store_->GetSession("s1").value().Title, "title s1");
      EXPECT_EQ(store_->ListMessages("s1").value().size(), 2u);
      EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM chunks WHERE session_id = 's1'"), 1);
      EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM redaction_findings"), 1);
    }
  }
}

TEST_F(SyncApplyTest, ChunksAndFindingsWithoutTheirSessionGoOntoTheStoredSession) {
  Capture("s1", 1);
  syncmodel::Snapshot page;
  page.Chunks = {ChunkRecord("s1", "s1:c9", "needle from the cloud")};
  page.RedactionFindings = {FindingRecord("s1", "s1:f9")};
  // Wraps the real archive, so the calls are recorded and the rows are still written.
  RecordingStore recording(&*archive_);
  auto got = Apply(ctx_, &recording, page);
  ASSERT_TRUE(got) << got.error().message();
  // With no session record in the page, the stored session is read first; the chunk and the
  // finding then go in together as one import.
  EXPECT_EQ(recording.calls, (std::vector<std::string>{"get s1", "import s1"}));
  // Sessions stays 0 because the session was only looked up, unlike in the test above where
  // messages alone count it as 1.
  EXPECT_EQ(*got, (SnapshotImportResult{.Sessions = 0, .Chunks = 1, .RedactionFindings = 1}));
  EXPECT_EQ(store_->GetSession("s1").value().Title, "local s1");
  EXPECT_EQ(store_->ListMessages("s1").value().size(), 1u);
  EXPECT_EQ(sqlite::testing::FTSMatches(*store_, "needle"), 1);
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM redaction_findings WHERE session_id = 's1'"),
            1);
}

TEST_F(SyncApplyTest, RequiresAStoreAndALiveContext) {
  auto got = Apply(ctx_, nullptr, SessionSnapshot("s1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "store is required");

  // Cancelling the derived context leaves ctx_ itself usable.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  got = Apply(cancelled, &*archive_, SessionSnapshot("s1"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(store_->CountRows("sessions").value(), 0);
}

TEST_F(SyncApplyTest, PullAcceptsOnlyTheRequestedSession) {
  Capture("victim", 2);
  // A reply for "s1" that also carries records of another local session.
  syncmodel::Snapshot page = SessionSnapshot("s1");
  // Every kind of record is forged for "victim", because SessionPull filters each kind in a method
  // of its own.
  syncmodel::SessionRecord forged = SessionRecord("victim");
  forged.Title = "overwritten";
  page.Sessions.push_back(forged);
  page.Messages.push_back(MessageRecord("victim", 0, "overwritten"));
  page.Chunks.push_back(ChunkRecord("victim", "victim:c0", "overwritten"));
  page.RedactionFindings.push_back(FindingRecord("victim", "victim:f0"));

  // Begin trims the id, so " s1 " matches records whose id is "s1".
  auto got = ApplySessionPull(ctx_, &*archive_, " s1 ", page);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (SnapshotImportResult{.ServerWatermark = "wm-1",
                                        .Sessions = 1,
                                        .Messages = 2,
                                        .Chunks = 1,
                                        .RedactionFindings = 1}));
  EXPECT_EQ(store_->GetSession("s1").value().Title, "title s1");

  schema::Session victim = store_->GetSession("victim").value();
  EXPECT_EQ(victim.Title, "local victim");
  std::vector<schema::Message> kept = store_->ListMessages("victim").value();
  ASSERT_EQ(kept.size(), 2u);
  for (const schema::Message& m : kept) EXPECT_EQ(m.Text, "local");
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM chunks WHERE session_id = 'victim'"), 0);
  EXPECT_EQ(
      QueryInt(*store_, "SELECT COUNT(*) FROM redaction_findings WHERE session_id = 'victim'"), 0);

  // Nothing but foreign records: nothing is written.
  syncmodel::Snapshot foreign;
  foreign.Sessions = {forged};
  // The foreign session is skipped, so Finish has neither a session nor pending records and
  // returns zero counts as a success, not an error.
  got = ApplySessionPull(ctx_, &*archive_, "s1", foreign);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Sessions, 0);
  EXPECT_EQ(store_->GetSession("victim").value().Title, "local victim");

  // An id of spaces trims to nothing and is refused before the store is read.
  got = ApplySessionPull(ctx_, &*archive_, "  ", page);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "session id is required");
}

}  // namespace
}  // namespace strovia::syncrestore
