#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/syncrestore/syncrestore.h"
#include "core/syncrestore/syncrestore_testing.h"

namespace strovia::syncrestore {
namespace {

using namespace syncrestore::testing;
using sqlite::testing::QueryInt;
using sqlite::testing::QueryText;

class SyncApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
    archive_.emplace(*store_);
  }

  // Stores a session captured here, with messages 0..n-1.
  void Capture(const std::string& id, int n) {
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession(id);
    in.Session.Title = "local " + id;
    for (int i = 0; i < n; ++i) in.Messages.push_back(sqlite::testing::MakeMessage(id, i, "local"));
    ASSERT_TRUE(store_->ImportSession(in));
  }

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
  EXPECT_EQ(*got, (SnapshotImportResult{.ServerWatermark = "wm-1", .Sessions = 2, .Messages = 2,
                                        .Chunks = 1, .RedactionFindings = 1}));

  auto s1 = store_->GetSession("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Title, "title s1");
  EXPECT_TRUE(s1->Metadata.empty());
  ASSERT_EQ(store_->ListMessages("s1").value().size(), 2u);
  EXPECT_TRUE(store_->ListMessages("s2").value().empty());
  EXPECT_EQ(sqlite::testing::FTSMatches(*store_, "needle"), 1);
  EXPECT_EQ(QueryText(*store_, "SELECT metadata FROM redaction_findings WHERE id = 's1:f0'"),
            R"({"message_id":"s1:m0","message_seq":"0"})");

  // The same page again converges on the same rows.
  ASSERT_TRUE(Apply(ctx_, &*archive_, page));
  EXPECT_EQ(store_->CountRows("messages").value(), 2);
  EXPECT_EQ(store_->CountRows("chunks").value(), 1);
  EXPECT_EQ(store_->CountRows("redaction_findings").value(), 1);
}

TEST_F(SyncApplyTest, LaterSessionRecordWins) {
  syncmodel::Snapshot page;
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
  page.Messages = {MessageRecord("s1", 1, "from the cloud")};
  auto got = Apply(ctx_, &*archive_, page);
  ASSERT_TRUE(got) << got.error().message();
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
      {"a message with an unknown role",
       [](auto& p) { p.Messages.back().Role = "robot"; }, R"(unknown message role "robot")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncmodel::Snapshot page = SessionSnapshot("s1");
    c.change(page);
    auto got = Apply(ctx_, &*archive_, page);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(base::Is(got.error(), sqlite::ErrNotFound), c.not_found);
    EXPECT_EQ(Revision(), 0);
    EXPECT_EQ(store_->CountRows("sessions").value(), 0);
  }
}

TEST_F(SyncApplyTest, WritesInOrderAndStopsAtTheFirstFailure) {
  const base::Error boom = base::NewError("boom");
  struct Case {
    std::string failing;
    std::vector<std::string> want_calls;
  };
  const std::vector<Case> cases = {
      {"", {"import s1", "import s2", "chunks 1", "findings 1"}},
      {"import s1", {"import s1"}},
      {"chunks 1", {"import s1", "import s2", "chunks 1"}},
      {"findings 1", {"import s1", "import s2", "chunks 1", "findings 1"}},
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
    EXPECT_EQ(store.calls, c.want_calls);
    if (c.failing.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(store.imports.size(), 2u);
      EXPECT_EQ(store.imports[0].Messages.size(), 2u);
      EXPECT_FALSE(store.imports[0].RejectExisting);
      EXPECT_FALSE(store.imports[0].Replace);
      EXPECT_TRUE(store.imports[0].Chunks.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().SameAs(boom));
    }
  }
}

TEST_F(SyncApplyTest, RequiresAStoreAndALiveContext) {
  auto got = Apply(ctx_, nullptr, SessionSnapshot("s1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "store is required");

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
  syncmodel::SessionRecord forged = SessionRecord("victim");
  forged.Title = "overwritten";
  page.Sessions.push_back(forged);
  page.Messages.push_back(MessageRecord("victim", 0, "overwritten"));
  page.Chunks.push_back(ChunkRecord("victim", "victim:c0", "overwritten"));
  page.RedactionFindings.push_back(FindingRecord("victim", "victim:f0"));

  auto got = ApplySessionPull(ctx_, &*archive_, " s1 ", page);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (SnapshotImportResult{.ServerWatermark = "wm-1", .Sessions = 1, .Messages = 2,
                                        .Chunks = 1, .RedactionFindings = 1}));
  EXPECT_EQ(store_->GetSession("s1").value().Title, "title s1");

  schema::Session victim = store_->GetSession("victim").value();
  EXPECT_EQ(victim.Title, "local victim");
  std::vector<schema::Message> kept = store_->ListMessages("victim").value();
  ASSERT_EQ(kept.size(), 2u);
  for (const schema::Message& m : kept) EXPECT_EQ(m.Text, "local");
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM chunks WHERE session_id = 'victim'"), 0);
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM redaction_findings WHERE session_id = 'victim'"), 0);

  // Nothing but foreign records: nothing is written.
  syncmodel::Snapshot foreign;
  foreign.Sessions = {forged};
  got = ApplySessionPull(ctx_, &*archive_, "s1", foreign);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Sessions, 0);
  EXPECT_EQ(store_->GetSession("victim").value().Title, "local victim");

  got = ApplySessionPull(ctx_, &*archive_, "  ", page);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "session id is required");
}

}  // namespace
}  // namespace strovia::syncrestore
