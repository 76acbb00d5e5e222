/*
 * Follows the route from a rollout file to its thread title, using real index files and SQLite
 * databases written into a temporary directory. TitleRoot derives the Codex home from the path,
 * ReadTitles merges the index and the newest state database found there, and TitleForPath picks
 * one entry from the resulting map. The fixture stands in for the Codex home: a test first writes
 * files into it, then reads the whole directory. Maps are compared in full, so a title that should
 * have been skipped fails a test just as a missing one does.
 */
#include "core/parsers/codex/titles.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "tests/support/temp_dir.h"

namespace strovia::parsers::codex {
namespace {

namespace fs = std::filesystem;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// GoogleTest builds a new fixture for each test, so homes are not shared between tests. Within one
// test the files pile up, and a database written later is picked only if its number is higher.
class CodexHome : public ::testing::Test {
 protected:
  void SetUp() override { home_ = tmp_.path(); }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(home_) / name, std::ios::binary) << content;
  }
  // A state database whose threads table holds the given rows; a null
  // optional title is stored as NULL.
  void WriteStateDB(const std::string& name,
                    const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
    auto db = sql::Connection::Open((fs::path(home_) / name).string());
    // A failed ASSERT returns from this helper alone; the calling test carries on and then fails
    // on its own expectations.
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec("CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, extra INTEGER)"));
    auto st = db->Prepare("INSERT INTO threads (id, title) VALUES (?, ?)");
    ASSERT_TRUE(st);
    for (const auto& [id, title] : rows) {
      st->BindText(1, id);
      if (title) {
        st->BindText(2, *title);
      } else {
        // Null is bound explicitly because the statement is reused: the row must not depend on
        // what parameter 2 held for the row before.
        st->BindNull(2);
      }
      ASSERT_TRUE(st->Run());
      st->Reset();
    }
  }

  testsupport::TempDir tmp_;
  std::string home_;
};

// The search starts at the file's directory and climbs until a directory is its own parent. With
// two "sessions" directories the nearer one wins, hence "/u/sessions/x"; a relative path ends at
// ".".
TEST(TitleRoot, FindsTheHomeAboveTheSessionsDirectory) {
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {"/u/.codex/sessions/2026/01/02/rollout-a.jsonl", "/u/.codex"},
      {"/u/.codex/archived_sessions/rollout-a.jsonl", "/u/.codex"},
      {"/u/sessions/x/sessions/2026/rollout-a.jsonl", "/u/sessions/x"},
      {"/sessions/rollout-a.jsonl", "/"},
      {"sessions/rollout-a.jsonl", "."},
      {"/u/work/rollout-a.jsonl", ""},
      {"rollout-a.jsonl", ""},
      {"/u/sessions", ""},  // the file itself is not a directory of the path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TitleRoot(c.path), c.want);
  }
  // The empty home has to stop ReadTitles early: joined to an empty directory, the index name
  // would become a relative path and be looked up in the working directory.
  EXPECT_TRUE(
      ReadTitles(base::Context::Background(), TitleRoot("/u/work/rollout-a.jsonl")).empty());
}

TEST_F(CodexHome, IndexThenNewestDatabaseWins) {
  WriteFile("session_index.jsonl", R"({"id":"t-1","thread_name":"first"})"
                                   "\n"
                                   R"({"id":"t-1","thread_name":"  renamed  "})"
                                   "\n"
                                   "not json\n"
                                   R"({"id":"t-2","thread_name":"two"})"
                                   "\n"
                                   R"({"id":"t-3","thread_name":"   "})"
                                   "\n"
                                   R"({"id":7,"thread_name":"number id"})"
                                   "\n"
                                   R"({"ID":"t-4","Thread_Name":"any case"})"
                                   "\n"
                                   R"({"id":"t-5","thread_name":"index five"})");
  // Numbers are compared as integers, so 12 beats 5 although "state_5" sorts after "state_12".
  // Databases are not merged, which is why t-6 is missing from the result.
  WriteStateDB("state_5.sqlite", {{"t-1", "old database"}, {"t-6", "six from 5"}});
  // A blank or NULL title does not erase what the index gave: t-2 and t-5 keep their index names,
  // while t-1 is overwritten.
  WriteStateDB("state_12.sqlite", {{"t-1", "database"}, {"t-2", "  "}, {"t-5", std::nullopt}});
  WriteFile("state_abc.sqlite", "ignored: not a number");
  WriteFile("state_99.sqlite.bak", "ignored: wrong suffix");

  EXPECT_THAT(ReadTitles(base::Context::Background(), home_),
              UnorderedElementsAre(Pair("t-1", "database"), Pair("t-2", "two"),
                                   Pair("t-4", "any case"), Pair("t-5", "index five")));

  // A context already ended leaves the database out, not the index.
  base::Context done = base::Context::Background().WithCancel();
  // The query's context derives from this one, so it is done before the database is opened. The
  // index title then shows through, spaces included.
  done.Cancel();
  EXPECT_EQ(ReadTitles(done, home_).at("t-1"), "  renamed  ");
}

// The blocks share one home and depend on their order: databases 3, 4 and 7 each outrank the one
// before, so each block reads its own.
TEST_F(CodexHome, UnreadableDatabasesAreSilent) {
  WriteFile("session_index.jsonl", R"({"id":"t-1","thread_name":"index"})"
                                   "\n");
  {
    SCOPED_TRACE("corrupt");
    WriteFile("state_3.sqlite", std::string(4096, 'x'));
    EXPECT_THAT(ReadTitles(base::Context::Background(), home_),
                UnorderedElementsAre(Pair("t-1", "index")));
  }
  {
    SCOPED_TRACE("no threads table");
    auto db = sql::Connection::Open((fs::path(home_) / "state_4.sqlite").string());
    ASSERT_TRUE(db && db->Exec("CREATE TABLE other (x)"));
    EXPECT_THAT(ReadTitles(base::Context::Background(), home_),
                UnorderedElementsAre(Pair("t-1", "index")));
  }
  {
    SCOPED_TRACE("locked by a writer");
    WriteStateDB("state_7.sqlite", {{"t-1", "locked"}});
    auto writer = sql::Connection::Open((fs::path(home_) / "state_7.sqlite").string());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(
        writer->Exec("BEGIN EXCLUSIVE; INSERT INTO threads (id, title) VALUES ('t-9', 'x')"));
    // Bounded by the query budget, not by the writer, who holds its lock
    // until after the read.
    EXPECT_THAT(ReadTitles(base::Context::Background(), home_),
                UnorderedElementsAre(Pair("t-1", "index")));
    // The same file becomes readable once the lock is gone, which shows that the lock caused the
    // earlier miss. The rolled-back t-9 stays out.
    ASSERT_TRUE(writer->Exec("ROLLBACK"));
    EXPECT_THAT(ReadTitles(base::Context::Background(), home_),
                UnorderedElementsAre(Pair("t-1", "locked")));
  }
}

// The long line is only spaces, which would merely be skipped if it were parsed. The loss of t-2
// therefore shows that reading stopped there.
TEST_F(CodexHome, IndexLineOverOneMebibyteEndsReading) {
  WriteFile("session_index.jsonl", R"({"id":"t-1","thread_name":"kept"})"
                                   "\n" +
                                       std::string((1 << 20) + 10, ' ') +
                                       "\n"
                                       R"({"id":"t-2","thread_name":"lost"})"
                                       "\n");
  EXPECT_THAT(ReadTitles(base::Context::Background(), home_),
              UnorderedElementsAre(Pair("t-1", "kept")));
}

TEST(TitleForPath, LooksUpIdThenStemThenTrailingThreadId) {
  const std::string id = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // The entry under the empty id is a trap: cases with an empty thread id or an empty stem must
  // not return "no id".
  Titles titles = {{"thread", "by id"}, {"rollout-x", "by stem"}, {id, "by suffix"}, {"", "no id"}};
  struct Case {
    std::string path, thread_id, want;
  };
  std::vector<Case> cases = {
      {"/s/rollout-x.jsonl", "thread", "by id"},
      {"/s/rollout-x.jsonl", "untitled", "by stem"},
      {"/s/rollout-2026-01-05T09-00-00-" + id + ".jsonl", "untitled", "by suffix"},
      {"/s/rollout-y.jsonl", "", ""},  // shorter than an id
      {"/s/" + std::string(40, 'z') + ".jsonl", "", ""},
      {"/s/.jsonl", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TitleForPath(titles, c.path, c.thread_id), c.want);
  }
}

}  // namespace
}  // namespace strovia::parsers::codex
