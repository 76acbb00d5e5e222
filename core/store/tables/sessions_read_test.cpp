#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

using testing::ExecOrDie;
using testing::MakeMessage;
using testing::MakeSession;
using testing::QueryText;

class SessionsReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
  }
  Store& store() { return *store_; }

  void Import(const schema::Session& s, std::vector<schema::Message> messages = {}) {
    SessionImport in;
    in.Session = s;
    in.Messages = std::move(messages);
    auto st = sqlite::ImportSession(store(), in);
    ASSERT_TRUE(st) << st.error().message();
  }

  static std::vector<std::string> IDs(const std::vector<schema::Session>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.ID);
    return out;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(SessionsReadTest, GetSessionRoundTripsAndReportsNotFound) {
  schema::Session s = MakeSession("s1");
  s.SourceType = "claude_code";
  s.Metadata = {{"k", "v"}};
  Import(s);
  ExecOrDie(store(), "UPDATE sessions SET source_type = ' Claude_Code ', status = 'ACTIVE'");

  auto got = store().GetSession("s1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SourceType, "claude_code");  // normalised on reading
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->StartedAt, s.StartedAt);
  EXPECT_EQ(got->Metadata, s.Metadata);

  auto missing = store().GetSession("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found: session \"nope\"");

  ExecOrDie(store(), "UPDATE sessions SET status = 'gone'");
  auto bad = store().GetSession("s1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "get session: unknown session status \"gone\"");
  EXPECT_FALSE(base::Is(bad.error(), ErrNotFound));
  EXPECT_FALSE(store().ListSessions());
}

TEST_F(SessionsReadTest, ListsInTheirOrders) {
  // b and c share the update time; c started later. d and e share both times.
  auto at = [](int64_t s) { return base::Time::Unix(1767348000 + s); };
  struct Row {
    std::string id, source;
    int64_t started, updated;
  };
  for (const Row& r : {Row{"a", "codex", 1, 10}, Row{"b", "pi", 1, 30}, Row{"c", "codex", 5, 30},
                       Row{"e", "pi", 2, 20}, Row{"d", "codex", 2, 20}}) {
    schema::Session s = MakeSession(r.id);
    s.SourceType = r.source;
    s.StartedAt = at(r.started);
    s.UpdatedAt = at(r.updated);
    Import(s);
  }
  EXPECT_EQ(IDs(*store().ListSessions()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(IDs(*store().ListRecentSessions(0)),
            (std::vector<std::string>{"c", "b", "d", "e", "a"}));
  EXPECT_EQ(IDs(*store().ListRecentSessions(2)), (std::vector<std::string>{"c", "b"}));

  auto counts = store().CountSessionsBySource();
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[0].SourceType, "codex");
  EXPECT_EQ((*counts)[0].Count, 3);
  EXPECT_EQ((*counts)[1].SourceType, "pi");
  EXPECT_EQ((*counts)[1].Count, 2);
}

TEST_F(SessionsReadTest, RecentSessionsDefaultLimit) {
  for (int i = 0; i < 25; ++i) Import(MakeSession(fmt::format("s{:02}", i)));
  for (int64_t limit : {0, -5}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(store().ListRecentSessions(limit)->size(), 20u);
  }
}

TEST_F(SessionsReadTest, EmptyArchive) {
  EXPECT_TRUE(store().CountSessionsBySource()->empty());
  EXPECT_TRUE(store().ListSessions()->empty());
  EXPECT_TRUE(testing::IsNotFound(store().ListMessages("nope")));
  EXPECT_EQ(*store().SessionRevision(), 0);
  EXPECT_EQ(*store().FirstUserMessageText("nope"), "");
}

TEST_F(SessionsReadTest, MessagesLastMessageAndFirstUserText) {
  // Seq 0 user blank, 1 assistant, 2 user with surrounding blanks, 4 user.
  schema::Message blank = MakeMessage("s1", 0, " \t\n ");
  schema::Message reply = MakeMessage("s1", 1, "assistant words");
  schema::Message second = MakeMessage("s1", 2, "  fix the build \n");
  schema::Message later = MakeMessage("s1", 4, "later");
  later.Role = "user";
  Import(MakeSession("s1"), {later, reply, blank, second});

  auto msgs = store().ListMessages("s1");
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 4u);
  EXPECT_EQ((*msgs)[0].Seq, 0);
  EXPECT_EQ((*msgs)[3].Seq, 4);
  EXPECT_EQ((*msgs)[2].Text, "  fix the build \n");

  auto last = store().GetLastMessage("s1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Text, "later");

  EXPECT_EQ(*store().FirstUserMessageText("s1"), "  fix the build \n");

  Import(MakeSession("s2"), {MakeMessage("s2", 1, "only the assistant")});
  EXPECT_EQ(*store().FirstUserMessageText("s2"), "");

  Import(MakeSession("s3"));
  auto none = store().GetLastMessage("s3");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
  EXPECT_EQ(none.error().message(), "not found: last message for session \"s3\"");
}

TEST_F(SessionsReadTest, CountRowsWhitelist) {
  Import(MakeSession("s1"), {MakeMessage("s1", 0, "a"), MakeMessage("s1", 1, "b")});
  EXPECT_EQ(*store().CountRows("sessions"), 1);
  EXPECT_EQ(*store().CountRows("messages"), 2);
  for (const char* table :
       {"chunks", "chunk_embeddings", "artifacts", "redaction_findings", "import_state",
        "import_failures", "sync_queue", "restore_manifests", "restore_staging", "events"}) {
    SCOPED_TRACE(table);
    auto n = store().CountRows(table);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0);
  }
  for (const char* bad :
       {"Sessions", "sources", "store_meta", "sessions; DROP TABLE sessions", ""}) {
    SCOPED_TRACE(bad);
    auto n = store().CountRows(bad);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "unsupported table " + base::Quote(bad));
  }
  EXPECT_EQ(*store().CountRows("sessions"), 1);
}

TEST_F(SessionsReadTest, TitleUpdatesBumpTheRevisionOnlyOnChange) {
  Import(MakeSession("a"));
  Import(MakeSession("b"));
  const int64_t start = *store().SessionRevision();
  EXPECT_EQ(start, 2);  // one per import

  ASSERT_TRUE(store().UpdateSessionTitles({}));
  ASSERT_TRUE(store().UpdateSessionTitles({{"a", "title a"}, {"b", "title b"}, {"zz", "x"}}));
  EXPECT_EQ(*store().SessionRevision(), start);

  ASSERT_TRUE(store().UpdateSessionTitles({{"a", "New A"}, {"b", "New B"}}));
  EXPECT_EQ(*store().SessionRevision(), start + 1);
  EXPECT_EQ(store().GetSession("a")->Title, "New A");
  EXPECT_EQ(store().GetSession("b")->Title, "New B");

  ASSERT_TRUE(store().UpdateSessionTitles({{"a", "New A"}, {"b", "Newer B"}}));
  EXPECT_EQ(*store().SessionRevision(), start + 2);
  EXPECT_EQ(QueryText(store(), "SELECT title FROM sessions WHERE id = 'a'"), "New A");
}

}  // namespace
}  // namespace strovia::sqlite
