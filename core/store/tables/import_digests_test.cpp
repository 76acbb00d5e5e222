#include <functional>

#include <gtest/gtest.h>

#include "core/store/sqlite/committer.h"

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_digests.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sqlite {
namespace {

// A record written as a unit of its own.
base::Status RecordDigest(Store& store, const SessionImportDigest& d) {
  return CommitWrite(store, "test", [&](Tx& tx) { return RecordSessionImportDigest(tx, d); });
}

using testing::MakeChunk;
using testing::MakeMessage;
using testing::MakeSession;

constexpr char kKey[] = "AKIAIOSFODNN7EXAMPLE";

SessionImportDigest Digest(const std::string& session, const std::string& type = "opencode") {
  SessionImportDigest d;
  d.SessionID = session;
  d.SourceType = type;
  d.Digest = "d-" + session;
  d.Messages = 2;
  d.Events = 1;
  d.Chunks = 3;
  d.ArtifactPath = "/blobs/" + session;
  return d;
}

std::vector<std::string> Recorded(Store& store, const std::string& type = "opencode") {
  auto list = sqlite::ListSessionImportDigests(store, type);
  EXPECT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  if (list) {
    for (const auto& d : *list) ids.push_back(d.SessionID);
  }
  return ids;
}

class ImportDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
    for (const char* id : {"s1", "s2"}) {
      SessionImport in;
      in.Session = MakeSession(id);
      in.Messages = {MakeMessage(id, 0, "hello"), MakeMessage(id, 1, std::string("key ") + kKey)};
      in.Chunks = {MakeChunk(id, std::string(id) + "-c1", std::string("hello\nkey ") + kKey, 0, 1)};
      ASSERT_TRUE(sqlite::ImportSession(*store_, in));
      ASSERT_TRUE(RecordDigest(*store_, Digest(id)));
    }
  }
  std::unique_ptr<Store> store_;
};

TEST_F(ImportDigestTest, RecordsAndListsBySourceType) {
  ASSERT_TRUE(RecordDigest(*store_, Digest("s2", "hermes")));
  auto list = sqlite::ListSessionImportDigests(*store_, "opencode");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const SessionImportDigest& d = (*list)[0];
  EXPECT_EQ(d.SessionID, "s1");
  EXPECT_EQ(d.Digest, "d-s1");
  EXPECT_EQ(d.Messages, 2);
  EXPECT_EQ(d.Events, 1);
  EXPECT_EQ(d.Chunks, 3);
  EXPECT_EQ(d.ArtifactPath, "/blobs/s1");
  EXPECT_EQ(Recorded(*store_, "hermes"), std::vector<std::string>{"s2"});

  // A session that is not (or no longer) stored gets no record.
  ASSERT_TRUE(RecordDigest(*store_, Digest("gone")));
  EXPECT_EQ(Recorded(*store_), std::vector<std::string>{"s1"});

  SessionImportDigest blank = Digest("s1");
  blank.Digest.clear();
  auto missing = RecordDigest(*store_, blank);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "import digest is required");
}

// Every write to a session's rows drops that session's record, and only
// that session's.
TEST_F(ImportDigestTest, EveryWriteOfTheSessionsRowsDropsItsRecord) {
  struct Case {
    const char* name;
    std::function<base::Status(Store&)> write;
  };
  const Case cases[] = {
      {"session import",
       [](Store& s) {
         SessionImport in;
         in.Session = MakeSession("s1");
         in.Messages = {MakeMessage("s1", 0, "hello again")};
         in.Replace = true;
         return sqlite::ImportSession(s, in);
       }},
      {"chunk upsert",
       [](Store& s) { return sqlite::UpsertChunks(s, {MakeChunk("s1", "s1-c1", "other", 0, 1)}); }},
      {"title change",
       [](Store& s) {
         return s.UpdateSessionTitles({{"s1", "Edited"}});
       }},
      {"redaction purge",
       [](Store& s) -> base::Status {
         schema::RedactionFinding f;
         f.ID = "f1";
         f.SessionID = "s1";
         f.RuleID = "aws_access_key";
         f.Severity = "high";
         f.Span = {4, 24};
         f.CreatedAt = base::Time::Unix(100);
         f.Metadata = {{"message_id", "s1:m1"}, {"message_seq", "1"}};
         TRY(sqlite::UpsertRedactionFindings(s, {f}));
         auto purged = sqlite::PurgeRedactionFinding(s, "f1");
         if (!purged) return base::Fail(purged.error());
         return base::Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    base::Status written = c.write(*store_);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(Recorded(*store_), std::vector<std::string>{"s2"});
  }

  // A title update that changes nothing keeps the record.
  SetUp();
  ASSERT_TRUE(store_->UpdateSessionTitles({{"s1", MakeSession("s1").Title}}));
  EXPECT_EQ(Recorded(*store_), (std::vector<std::string>{"s1", "s2"}));
}

}  // namespace
}  // namespace strovia::sqlite
