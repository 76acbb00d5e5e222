// The full-text index reads its text from the chunks: every writer of a
// chunk keeps it exact, and an archive whose index kept its own copy of the
// text moves over in steps that each leave it whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "core/store/sqlite/committer.h"

#include "core/base/files_testing.h"
#include "core/base/sql/sql.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/store/layout/fts.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/redaction_review.h"
#include "tests/support/wait.h"

namespace strovia::sqlite {
namespace {

using testing::ExecOrDie;
using testing::FTSIndexProblem;
using testing::FTSMatches;
using testing::MakeChunk;
using testing::MakeMessage;
using testing::MakeSession;
using testing::QueryInt;
using testing::QueryText;

constexpr char kLayoutKey[] = "AKIAIOSFODNN7EXAMPLE";

// Session s1: three messages, message 1 holding a key, and chunks over them.
SessionImport LayoutSession(const std::string& id, const std::string& word) {
  SessionImport in;
  in.Session = MakeSession(id);
  in.Messages = {MakeMessage(id, 0, "hello " + word),
                 MakeMessage(id, 1, std::string("key ") + kLayoutKey),
                 MakeMessage(id, 2, "ok " + word)};
  in.Chunks = {MakeChunk(id, id + ":c0", "hello " + word + "\nkey " + kLayoutKey, 0, 1),
               MakeChunk(id, id + ":c1", std::string("key ") + kLayoutKey + "\nok " + word, 1, 2),
               MakeChunk(id, id + ":c2", "ok " + word + " tail", 2, 2)};
  in.RedactionFindings = {testing::MakeFinding(
      id, id + ":f1",
      {.RuleID = "aws_access_key", .Span = {4, 24}, .Metadata = {{"message_id", id + ":m1"}}})};
  return in;
}

TEST(FTSLayoutTest, EveryChunkWriterKeepsTheIndexExact) {
  struct Writer {
    const char* name;
    std::function<base::Status(Store&)> write;
    const char* gone;   // a word no chunk holds any more
    const char* found;  // a word that some chunk now holds
  };
  const Writer writers[] = {
      {"new chunks",
       [](Store& s) { return sqlite::UpsertChunks(s, {MakeChunk("s1", "s1:c9", "fresh heron")}); },
       "", "heron"},
      {"changed chunk",
       [](Store& s) {
         return sqlite::UpsertChunks(s, {MakeChunk("s1", "s1:c2", "rewritten pelican", 2, 2)});
       },
       "tail", "pelican"},
      {"stored chunk twice in one batch",
       [](Store& s) {
         return sqlite::UpsertChunks(s, {MakeChunk("s1", "s1:c2", "first falcon", 2, 2),
                                         MakeChunk("s1", "s1:c2", "second pelican", 2, 2)});
       },
       "falcon", "pelican"},
      {"chunk moved to another session",
       [](Store& s) {
         return sqlite::UpsertChunks(s, {MakeChunk("s2", "s1:c2", "moved otter", 0, 0)});
       },
       "tail", "otter"},
      {"session replaced",
       [](Store& s) {
         SessionImport in = LayoutSession("s1", "badger");
         in.Chunks.pop_back();
         in.Replace = true;
         return sqlite::ImportSession(s, in);
       },
       "walrus", "badger"},
      {"finding purged",
       [](Store& s) {
         auto r = sqlite::PurgeRedactionFinding(s, "s1:f1");
         return r ? base::Ok() : base::Fail(r.error());
       },
       kLayoutKey, "PURGED"},
      {"file share cleared",
       [](Store& s) {
         return sqlite::CommitWrite(s, "test", [](sqlite::Tx& tx) {
           return sqlite::ClearFileRows(tx, "s1", FileRows{{"s1:m2"}, {2}});
         });
       },
       "tail", "walrus"},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    auto store = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store);
    ASSERT_TRUE(sqlite::ImportSession(*store, LayoutSession("s1", "walrus")));
    ASSERT_TRUE(sqlite::ImportSession(*store, LayoutSession("s2", "walrus")));
    ASSERT_EQ(FTSIndexProblem(*store), "");

    base::Status st = w.write(*store);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(FTSIndexProblem(*store), "");
    if (*w.gone != '\0') {
      EXPECT_EQ(FTSMatches(*store, std::string("\"") + w.gone + "\""),
                QueryInt(*store, std::string("SELECT COUNT(*) FROM chunks WHERE text LIKE '%") +
                                     w.gone + "%'"));
    }
    EXPECT_GT(FTSMatches(*store, std::string("\"") + w.found + "\""), 0);
    // The columns the index shows are the chunk's own.
    EXPECT_EQ(QueryInt(*store,
                       "SELECT COUNT(*) FROM chunks c JOIN chunks_fts f ON f.rowid = c.rowid "
                       "AND f.chunk_id = c.id AND f.session_id = c.session_id AND f.text = c.text"),
              QueryInt(*store, "SELECT COUNT(*) FROM chunks"));
  }
}

// The index's leaves are cut to the archive's pages: set on a new archive
// and on an earlier one at its first open by this build, never over a size
// the archive already has, and never at the cost of the open, which goes on
// while another process holds the write lock.
TEST(FTSLeafSizeTest, LeavesFitThePagesWithoutEverStoppingAnOpen) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/strovia.db";
  auto pgsz = [&] {
    auto db = sql::Connection::Open(path);
    if (!db) return db.error().message();
    auto st = db->Prepare("SELECT v FROM chunks_fts_config WHERE k = 'pgsz'");
    if (!st) return st.error().message();
    auto row = st->Step();
    if (!row) return row.error().message();
    return *row ? std::string(st->ColumnText(0)) : std::string("none");
  };
  // As an earlier release leaves it: no size, and migrated by its own build.
  auto forget = [&](const std::string& also = "") {
    auto db = sql::Connection::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->Exec("DELETE FROM chunks_fts_config WHERE k = 'pgsz'; "
                 "DELETE FROM store_meta WHERE k = 'layout_checked'; " +
                 also));
  };
  {
    auto store = testing::OpenOrDie(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(sqlite::ImportSession(*store, LayoutSession("s1", "walrus")));
  }
  EXPECT_EQ(pgsz(), "16200");

  forget();
  {
    // Another process writes: the open neither waits nor fails, and leaves
    // the size to a later open.
    auto other = sql::Connection::Open(path);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(FTSMatches(**store, "walrus"), 3);
    ASSERT_TRUE(other->Exec("ROLLBACK"));
  }
  EXPECT_EQ(pgsz(), "none");
  {
    auto store = testing::OpenOrDie(path);
    ASSERT_TRUE(store);
  }
  EXPECT_EQ(pgsz(), "16200");

  // A size of the archive's own is kept.
  forget("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('pgsz', 8000)");
  {
    auto store = testing::OpenOrDie(path);
    ASSERT_TRUE(store);
    // Segments of both sizes serve one index.
    ASSERT_TRUE(sqlite::ImportSession(*store, LayoutSession("s2", "otter")));
    EXPECT_EQ(FTSIndexProblem(*store), "");
    EXPECT_EQ(FTSMatches(*store, "walrus"), 3);
    EXPECT_EQ(FTSMatches(*store, "otter"), 3);
  }
  EXPECT_EQ(pgsz(), "8000");
}

// Turns a store's archive back into the layout whose index kept a copy of
// the text, as older releases made it.
void MakeOldLayout(Store& store) {
  ExecOrDie(store, "DROP TABLE chunks_fts");
  ExecOrDie(store, "DROP VIEW chunks_fts_source");
  ExecOrDie(store,
            "CREATE VIRTUAL TABLE chunks_fts USING fts5(\n  chunk_id UNINDEXED,\n  session_id "
            "UNINDEXED,\n  text\n)");
  ExecOrDie(store,
            "INSERT INTO chunks_fts(rowid, chunk_id, session_id, text) "
            "SELECT rowid, id, session_id, text FROM chunks");
  ExecOrDie(store, "INSERT INTO chunks_fts(chunks_fts, rank) VALUES('automerge', 0)");
  ExecOrDie(store, "INSERT INTO chunks_fts(chunks_fts, rank) VALUES('crisismerge', 7)");
}

// Every result and snippet of a few searches, flat and by session.
std::string DescribeSearches(Store& store) {
  std::string out;
  for (const char* q : {"walrus", "key tail", "hello OR ok", kLayoutKey}) {
    SearchOptions o;
    o.Limit = 50;
    auto flat = sqlite::SearchChunksWithOptions(store, q, o);
    auto grouped = sqlite::SearchSessionsWithOptions(store, q, 3, o);
    EXPECT_TRUE(flat && grouped) << q;
    if (!flat || !grouped) return out;
    for (const SearchResult& r : *flat) {
      out += fmt::format("{} {} {}|{}\n", r.ChunkID, r.Score, r.Snippet, r.Text);
    }
    for (const SessionSearchResult& g : *grouped) {
      out += fmt::format("{} {} {}\n", g.SessionID, g.HitCount, g.BestScore);
      for (const SearchEvidence& e : g.Evidence) out += e.ChunkID + " " + e.Snippet + "\n";
    }
  }
  return out;
}

class FTSMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/strovia.db";
    auto store = testing::OpenOrDie(path_);
    ASSERT_TRUE(store);
    for (int s = 0; s < 4; ++s) {
      SessionImport in = LayoutSession("s" + std::to_string(s), s % 2 ? "walrus" : "lynx");
      for (int i = 0; i < s; ++i) {
        in.Chunks.push_back(MakeChunk(in.Session.ID, fmt::format("{}:x{}", in.Session.ID, i),
                                      fmt::format("walrus {} key tail number {}", s, i), 0, 2));
      }
      ASSERT_TRUE(sqlite::ImportSession(*store, in));
    }
    MakeOldLayout(*store);
    before_ = DescribeSearches(*store);
    ASSERT_NE(before_.find("[walrus]"), std::string::npos);
  }

  // The archive as another program sees it, without migrating it.
  std::string Raw(const std::string& sql) {
    auto db = sql::Connection::Open(path_);
    if (!db) return db.error().message();
    auto st = db->Prepare(sql);
    if (!st) return st.error().message();
    auto row = st->Step();
    if (!row) return row.error().message();
    return *row ? std::string(st->ColumnText(0)) : "";
  }

  testing::TempDir dir_;
  std::string path_;
  std::string before_;
};

// Opening reads the older layout as it is; the move goes in steps, each its
// own transaction, and writers between them (on rows the new index already
// holds, and on rows it does not yet) find both indexes right.
TEST_F(FTSMigrationTest, OpeningLeavesTheOldLayoutAndStepsMoveItBesideWriters) {
  auto store = testing::OpenOrDie(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ(
      QueryInt(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_content'"), 1);
  EXPECT_EQ(DescribeSearches(*store), before_);
  auto old = FTSLayoutIsOld(*store);
  ASSERT_TRUE(old);
  EXPECT_TRUE(*old);

  int steps = 0;
  for (bool done = false; !done;) {
    ASSERT_LT(steps, 20) << "the move never ends";
    auto step = MoveFTSLayoutStep(*store, 0);
    ASSERT_TRUE(step) << step.error().message();
    done = *step;
    ++steps;
    if (steps == 2) {
      // The new index holds every chunk now: one is rewritten, and a new
      // session comes after the rows it holds.
      ASSERT_TRUE(sqlite::UpsertChunks(*store, {MakeChunk("s1", "s1:c0", "after heron", 0, 1)}));
      ASSERT_TRUE(sqlite::ImportSession(*store, LayoutSession("s9", "otter")));
      // Searches still read the older index, which has both.
      EXPECT_EQ(FTSMatches(*store, "heron"), 1);
      EXPECT_EQ(FTSMatches(*store, "otter"), 3);
      EXPECT_EQ(
          QueryInt(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_content'"),
          1);
    }
  }
  // Begin, fill, catch up with the new session, and the swap.
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(
      QueryInt(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'chunks_fts_next%'"), 0);
  EXPECT_EQ(
      QueryInt(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_content'"), 0);
  EXPECT_EQ(QueryInt(*store,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                     "name LIKE 'chunks_fts_next%'"),
            0);
  EXPECT_EQ(FTSIndexProblem(*store), "");
  EXPECT_EQ(FTSMatches(*store, "heron"), 1);
  EXPECT_EQ(FTSMatches(*store, "otter"), 3);
  // The index's settings came along; its rows sit under the chunks' row ids.
  auto automerge = sqlite::FTSAutomerge(*store);
  ASSERT_TRUE(automerge);
  EXPECT_EQ(*automerge, 0);
  EXPECT_EQ(QueryText(*store, "SELECT v FROM chunks_fts_config WHERE k = 'crisismerge'"), "7");
  EXPECT_EQ(QueryText(*store, "SELECT v FROM store_meta WHERE k = 'fts_rowid_aligned_v1'"), "true");
  // The older layout had leaves of FTS5's own size; the next open sizes
  // the moved index's to the pages.
  EXPECT_EQ(QueryText(*store, "SELECT v FROM chunks_fts_config WHERE k = 'pgsz'"), "");
  store = testing::OpenOrDie(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ(QueryText(*store, "SELECT v FROM chunks_fts_config WHERE k = 'pgsz'"), "16200");

  // Once: the next step finds nothing to move, and writes go on as before.
  auto again = MoveFTSLayoutStep(*store, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  ASSERT_TRUE(sqlite::UpsertChunks(*store, {MakeChunk("s1", "s1:c0", "after egret", 0, 1)}));
  EXPECT_EQ(FTSMatches(*store, "egret"), 1);
  EXPECT_EQ(FTSMatches(*store, "heron"), 0);
  EXPECT_EQ(FTSIndexProblem(*store), "");
}

TEST_F(FTSMigrationTest, ACrashBetweenStepsLeavesTheOldLayoutWholeAndTheMoveGoesOn) {
  constexpr char kPoint[] = "sqlite.fts_layout.between_steps";
  const std::string crash_dir = dir_.path() + "/crash";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(crashhook::kPointVar, kPoint, 1);
    setenv(crashhook::kDirVar, crash_dir.c_str(), 1);
    auto store = Store::Open(path_);
    if (!store) _exit(4);
    for (int i = 0; i < 20; ++i) {
      auto step = MoveFTSLayoutStep(**store, 0);
      if (!step || *step) break;
    }
    _exit(3);  // the point did not stop the move
  }
  std::string ready;
  (void)testsupport::WaitUntil(
      [&] {
        ready = testing::ReadFile(crash_dir + "/ready");
        return !ready.empty();
      },
      std::chrono::seconds(20));
  int status = 0;
  const bool exited = waitpid(child, &status, WNOHANG) == child;
  EXPECT_FALSE(exited) << "child exited with status " << WEXITSTATUS(status);
  EXPECT_EQ(ready, crashhook::ReadyText(kPoint, child));
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }

  // The first step's new index is there; the fill it was committing is not.
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_content'"), "1");
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM chunks_fts_content"), Raw("SELECT COUNT(*) FROM chunks"));
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_next'"), "1");
  EXPECT_EQ(Raw("SELECT v FROM store_meta WHERE k = 'fts_layout_move_rowid'"), "0");

  auto store = testing::OpenOrDie(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ(DescribeSearches(*store), before_);
  for (int i = 0; i < 20; ++i) {
    auto step = MoveFTSLayoutStep(*store, 0);
    ASSERT_TRUE(step) << step.error().message();
    if (*step) break;
  }
  EXPECT_EQ(
      QueryInt(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_content'"), 0);
  EXPECT_EQ(FTSIndexProblem(*store), "");
  EXPECT_EQ(DescribeSearches(*store), before_);
}

// A disk that cannot take the move fails its step and leaves the older
// layout serving; with room again the move completes.
TEST_F(FTSMigrationTest, AFullDiskStopsAStepAndLeavesTheOldLayoutServing) {
  auto store = testing::OpenOrDie(path_);
  ASSERT_TRUE(store);
  {
    base::testing::NoFileGrowth full;
    auto step = MoveFTSLayoutStep(*store, 0);
    EXPECT_FALSE(step);
    EXPECT_EQ(DescribeSearches(*store), before_);
  }
  EXPECT_EQ(QueryInt(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_next'"),
            0);
  EXPECT_EQ(DescribeSearches(*store), before_);
  for (int i = 0; i < 20; ++i) {
    auto step = MoveFTSLayoutStep(*store, 0);
    ASSERT_TRUE(step) << step.error().message();
    if (*step) break;
  }
  EXPECT_EQ(FTSIndexProblem(*store), "");
  EXPECT_EQ(DescribeSearches(*store), before_);
}

// What `strovia index rebuild` runs: an index whose own pages were damaged
// passes FTS5's check again, and so does one in the older layout.
TEST_F(FTSMigrationTest, RebuildingMendsADamagedIndexAndMovesAnOldOne) {
  auto store = testing::OpenOrDie(path_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(RebuildFullTextIndex(*store));
  EXPECT_EQ(
      QueryInt(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_fts_content'"), 0);
  EXPECT_EQ(FTSIndexProblem(*store), "");
  EXPECT_EQ(DescribeSearches(*store), before_);

  // Bytes of the index's own pages overwritten: SQLite's pages stay sound.
  ExecOrDie(*store,
            "UPDATE chunks_fts_data SET block = zeroblob(length(block)) "
            "WHERE id = (SELECT MAX(id) FROM chunks_fts_data)");
  EXPECT_NE(FTSIndexProblem(*store), "");
  ASSERT_TRUE(RebuildFullTextIndex(*store));
  EXPECT_EQ(FTSIndexProblem(*store), "");
  EXPECT_EQ(DescribeSearches(*store), before_);
}

}  // namespace
}  // namespace strovia::sqlite
