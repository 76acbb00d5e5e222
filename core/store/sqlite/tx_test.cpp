#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/sqlite/tx_testing.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_digests.h"
#include "core/store/tables/import_state.h"

namespace strovia::sqlite {
namespace {

using testing::FTSMatches;
using testing::MakeChunk;
using testing::MakeMessage;
using testing::MakeSession;
using testing::QueryInt;

ImportState StateOf(const std::string& path, const std::string& session) {
  ImportState s;
  s.SourceType = "codex";
  s.SourcePath = path;
  s.Watermark = "w-" + path;
  s.SessionID = session;
  return s;
}

SessionImport ImportOf(const std::string& id, std::vector<schema::Message> messages = {}) {
  SessionImport in;
  in.Session = MakeSession(id);
  in.Messages = std::move(messages);
  return in;
}

struct TwoHandles {
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Store> other;  // another connection to the same file
  TwoHandles() {
    const std::string path = dir.path() + "/tx.db";
    store = testing::OpenOrDie(path);
    other = testing::OpenOrDie(path);
  }
};

// A transaction's writes are read through it before they are committed,
// reach other connections only once committed, and are gone when it is
// dropped uncommitted.
TEST(TxTest, WritesShowThroughItAndLeaveOnlyByCommit) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    TwoHandles h;
    ASSERT_TRUE(h.store && h.other);
    {
      auto tx = testing::BeginTx(*h.store, "test");
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE(ImportSession(*tx, ImportOf("s1", {MakeMessage("s1", 0, "hello otter")})));
      ASSERT_TRUE(UpsertChunks(*tx, {MakeChunk("s1", "s1:c0", "hello otter")}));
      schema::Artifact raw;
      raw.ID = "a1";
      raw.SessionID = "s1";
      raw.ContentHash = "h1";
      ASSERT_TRUE(UpsertArtifacts(*tx, {raw}));
      ASSERT_TRUE(UpsertImportState(*tx, StateOf("/a.jsonl", "s1")));
      ASSERT_TRUE(RecordSessionImportDigest(
          *tx, SessionImportDigest{
                   .SessionID = "s1", .SourceType = "codex", .Digest = "d1", .ArtifactPath = ""}));

      auto seen = GetImportState(*tx, "codex", "/a.jsonl");
      ASSERT_TRUE(seen) << seen.error().message();
      EXPECT_EQ(seen->SessionID, "s1");
      EXPECT_TRUE(testing::IsNotFound(GetImportState(*h.other, "codex", "/a.jsonl")));
      EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM sessions"), 0);
      if (commit) {
        ASSERT_TRUE(tx->Commit());
      }
    }
    const int64_t want = commit ? 1 : 0;
    EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM sessions"), want);
    EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM messages"), want);
    EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM import_state"), want);
    EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM artifacts"), want);
    EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM session_import_digests"), want);
    EXPECT_EQ(FTSMatches(*h.other, "otter"), want);
    EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM store_meta WHERE k = 'sessions_revision'"),
              want);
  }
}

TEST(TxTest, CommitEndsIt) {
  TwoHandles h;
  ASSERT_TRUE(h.store);
  auto tx = testing::BeginTx(*h.store, "test");
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->open());
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(tx->open());
  auto again = tx->Commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "commit test tx: transaction already finished");
  EXPECT_FALSE(tx->Savepoint("late"));
  // The connection went back: a write of its own on the same handle runs.
  EXPECT_TRUE(UpsertImportState(*h.store, StateOf("/b.jsonl", "")));
}

// Write transactions take one connection, whatever was read between them:
// a connection read on since the last commit would have to drop its page
// cache. Two at once (one waiting for the lock) each have one of their own.
TEST(TxTest, WritesKeepOneConnection) {
  TwoHandles h;
  ASSERT_TRUE(h.store);
  internal::Pool& pool = internal::StoreAccess::pool(*h.store);
  internal::Conn* writer = nullptr;
  {
    auto tx = testing::BeginTx(*h.store, "test");
    ASSERT_TRUE(tx);
    writer = &internal::StoreAccess::conn(*tx);
    ASSERT_TRUE(ImportSession(*tx, ImportOf("s1")));
    ASSERT_TRUE(tx->Commit());
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A read between the writes, still holding its connection.
    auto read = pool.Acquire();
    ASSERT_TRUE(read);
    EXPECT_NE(&**read, writer);
    auto tx = testing::BeginTx(*h.store, "test");
    ASSERT_TRUE(tx);
    EXPECT_EQ(&internal::StoreAccess::conn(*tx), writer);
    ASSERT_TRUE(ImportSession(*tx, ImportOf("s" + std::to_string(round + 2))));
    ASSERT_TRUE(tx->Commit());
  }
  {
    auto first = pool.AcquireWriter();
    auto second = pool.AcquireWriter();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(&**first, writer);
    EXPECT_NE(&**second, writer);
  }
  EXPECT_EQ(QueryInt(*h.store, "SELECT COUNT(*) FROM sessions"), 4);
}

// A failed write leaves its part in the transaction unless a savepoint was
// asked for; rolling back to the savepoint keeps what came before it, and
// releasing one keeps what came after.
TEST(TxTest, SavepointsUndoOnlyWhatFollowsThem) {
  TwoHandles h;
  ASSERT_TRUE(h.store && h.other);
  // A message whose seq another stored message holds: the import fails
  // after its session row is written.
  SessionImport clash = ImportOf("s1", {MakeMessage("s1", 0, "second")});
  clash.Messages[0].ID = "s1:other";
  {
    auto tx = testing::BeginTx(*h.store, "test");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(ImportSession(*tx, ImportOf("s1", {MakeMessage("s1", 0, "first")})));
    {
      auto sp = tx->Savepoint("clash");
      ASSERT_TRUE(sp) << sp.error().message();
      clash.Session.Title = "clashed";
      auto failed = ImportSession(*tx, clash);
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().message().find("upsert message"), std::string::npos);
    }  // dropped: back to before the failed import
    {
      auto sp = tx->Savepoint("kept");
      ASSERT_TRUE(sp);
      ASSERT_TRUE(UpsertImportState(*tx, StateOf("/kept.jsonl", "s1")));
      ASSERT_TRUE(sp->Release());
      EXPECT_FALSE(sp->Release()) << "released twice";
    }
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(testing::QueryText(*h.other, "SELECT title FROM sessions WHERE id = 's1'"),
            MakeSession("s1").Title);
  EXPECT_EQ(testing::QueryText(*h.other, "SELECT text FROM messages"), "first");
  EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM import_state"), 1);
  EXPECT_EQ(testing::QueryText(*h.other, "SELECT v FROM store_meta WHERE k = 'sessions_revision'"),
            "1");

  // Without a savepoint the failed import's session row stays in the
  // transaction, for the caller to roll back.
  auto tx = testing::BeginTx(*h.store, "test");
  ASSERT_TRUE(tx);
  ASSERT_FALSE(ImportSession(*tx, clash));
  EXPECT_EQ(testing::QueryText(*h.other, "SELECT title FROM sessions WHERE id = 's1'"),
            MakeSession("s1").Title)
      << "another connection does not see it";
}

TEST(TxTest, SavepointNamesAreIdentifiers) {
  TwoHandles h;
  ASSERT_TRUE(h.store);
  auto tx = testing::BeginTx(*h.store, "test");
  ASSERT_TRUE(tx);
  for (const char* name : {"", "1st", "a b", "x\"; DROP TABLE sessions; --", "caf\xc3\xa9"}) {
    SCOPED_TRACE(name);
    auto sp = tx->Savepoint(name);
    ASSERT_FALSE(sp);
    EXPECT_NE(sp.error().message().find("not an identifier"), std::string::npos);
  }
  for (const char* name : {"a", "_x1", "Import_2"}) {
    auto sp = tx->Savepoint(name);
    EXPECT_TRUE(sp) << name;
  }
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(QueryInt(*h.store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sessions'"), 1);
}

// The write lock is the transaction's from its start: another connection's
// write transaction cannot begin until it ends.
TEST(TxTest, HoldsTheWriteLockFromItsStart) {
  TwoHandles h;
  ASSERT_TRUE(h.store && h.other);
  auto tx = testing::BeginTx(*h.store, "test");
  ASSERT_TRUE(tx);
  EXPECT_EQ(QueryInt(*h.other, "SELECT COUNT(*) FROM sessions"), 0) << "readers go on";
  auto raw = sql::Connection::Open(h.dir.path() + "/tx.db", sql::OpenOptions{});
  ASSERT_TRUE(raw);
  auto busy = raw->Exec("BEGIN IMMEDIATE");
  EXPECT_FALSE(busy) << "a second writer began beside the transaction";
  if (busy) {
    ASSERT_TRUE(raw->Exec("ROLLBACK"));
  }
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(raw->Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(raw->Exec("ROLLBACK"));
}

// A thread that holds a transaction cannot take a second of the same
// archive, nor, on an in-memory store (whose one connection the transaction
// has), reach the store beside it: either would wait for itself. Checked
// builds refuse the store beside it on a file too, where the call would read
// without the transaction's writes.
TEST(TxTest, ItsThreadGoesThroughItAlone) {
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "file");
    testing::TempDir dir;
    auto store = testing::OpenOrDie(memory ? ":memory:" : dir.path() + "/tx.db");
    ASSERT_TRUE(store);
    auto tx = testing::BeginTx(*store, "test");
    ASSERT_TRUE(tx) << tx.error().message();
    auto second = testing::BeginTx(*store, "second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "begin second tx: the calling thread holds a write transaction of the archive "
              "already");
    auto beside = GetImportState(*store, "codex", "/a.jsonl");
#ifdef NDEBUG
    const bool refused = memory;
#else
    const bool refused = true;
#endif
    if (refused) {
      ASSERT_FALSE(beside);
      EXPECT_NE(beside.error().message().find("takes the transaction (sqlite::Tx), not the store"),
                std::string::npos)
          << beside.error().message();
    }
    ASSERT_TRUE(UpsertImportState(*tx, StateOf("/a.jsonl", "")));
    ASSERT_TRUE(tx->Commit());
    // Once it is over, the thread may begin another and use the store.
    EXPECT_TRUE(GetImportState(*store, "codex", "/a.jsonl"));
    auto again = testing::BeginTx(*store, "again");
    EXPECT_TRUE(again) << again.error().message();
  }
}

}  // namespace
}  // namespace strovia::sqlite
