// An OpenCode database held in two places (a copied data folder, a second
// configured root): each capture pass leaves the session as one clean pass
// over the two databases as they are now leaves it, the union of what each
// holds, whichever of them was walked last.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/capture/capture_testing.h"
#include "core/capture/reconciler.h"
#include "core/importer/routes_testing.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/risk_events.h"

namespace strovia::capture {
namespace {

const std::string kDbSession = "ses_00001";
const std::string kDbSessionID = "opencode:ses_00001";

std::string DbRoot(const testing::TempDir& dir, char copy) {
  return dir.Path(fmt::format("{}/opencode", copy));
}
std::string DbFile(const testing::TempDir& dir, char copy) {
  return DbRoot(dir, copy) + "/opencode.db";
}

// Adds message `n` with `text` to the session in one database, and moves
// the file's time on, so that the next pass sees it changed.
void DbAdd(const testing::TempDir& dir, char copy, int n, const std::string& text) {
  static int64_t mtime = 1'900'000'000;
  const std::string db = DbFile(dir, copy);
  auto st =
      importer::testing::ExecSQL(db, importer::testing::OpenCodeMessageSQL(
                                         kDbSession, fmt::format("{}-x{}", kDbSession, n),
                                         importer::testing::kOpenCodeT0 + 60000 + 10000 + n * 1000,
                                         n % 2 == 0 ? "user" : "assistant", text));
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(testing::SetMtime(db, ++mtime));
}

std::unique_ptr<sqlite::Store> DbOpen(const std::string& path) {
  auto store = sqlite::Store::Open(path);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

void DbPass(sqlite::Store* store, const testing::TempDir& dir) {
  Reconciler r;
  r.Store = store;
  r.Sources = {SourceConfig{"opencode", DbRoot(dir, 'a'), "", "", ""},
               SourceConfig{"opencode", DbRoot(dir, 'b'), "", "", ""}};
  r.Now = [] { return base::Time::Unix(1'800'000'000); };
  ReconcileResult result = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(result.Status) << result.Status.error().message();
  for (const FileError& e : result.Summary.Errors)
    ADD_FAILURE() << e.Path << ": " << e.Err.message();
}

// The session's message texts in the archive's order, its counts checked
// against its rows.
std::vector<std::string> DbTexts(sqlite::Store& store) {
  auto session = store.GetSession(kDbSessionID);
  auto messages = store.ListMessages(kDbSessionID);
  auto events = sqlite::ListSessionEventsAsStored(store, kDbSessionID);
  EXPECT_TRUE(session && messages && events);
  if (!session || !messages || !events) return {};
  EXPECT_EQ(session->MessageCount, static_cast<int64_t>(messages->size()));
  EXPECT_EQ(session->EventCount, static_cast<int64_t>(events->size()));
  std::vector<std::string> out;
  for (const schema::Message& m : *messages) out.push_back(m.Text);
  return out;
}

// What one pass over the databases as they are now stores of the session.
std::vector<std::string> DbCleanPass(const testing::TempDir& dir, const std::string& name) {
  auto fresh = DbOpen(dir.Path(name));
  if (!fresh) return {};
  DbPass(fresh.get(), dir);
  return DbTexts(*fresh);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DatabaseCopies, ASessionIsTheUnionOfTheDatabasesThatHoldItNow) {
  testing::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(DbRoot(dir, 'a')));
  ASSERT_TRUE(base::MkdirAll(DbRoot(dir, 'b')));
  {
    auto made =
        importer::testing::ExecSQL(DbFile(dir, 'a'), importer::testing::OpenCodeDatabaseSQL(3));
    ASSERT_TRUE(made) << made.error().message();
  }
  auto store = DbOpen(dir.Path("strovia.db"));
  ASSERT_TRUE(store);
  DbPass(store.get(), dir);
  const std::vector<std::string> start = DbTexts(*store);
  ASSERT_FALSE(start.empty());

  // The data folder copied, then each copy going on its own way.
  std::filesystem::copy_file(DbFile(dir, 'a'), DbFile(dir, 'b'));
  DbAdd(dir, 'a', 1, "only in a: the lexer");
  DbAdd(dir, 'b', 2, "only in b: the parser");
  DbAdd(dir, 'b', 3, "only in b: the printer");
  DbPass(store.get(), dir);
  std::vector<std::string> want = start;
  for (const char* t : {"only in a: the lexer", "only in b: the parser", "only in b: the printer"})
    want.push_back(t);
  EXPECT_EQ(Sorted(DbTexts(*store)), Sorted(want));
  EXPECT_EQ(Sorted(DbTexts(*store)), Sorted(DbCleanPass(dir, "clean-1.db")));

  // One copy grows: the other's messages stay.
  DbAdd(dir, 'a', 4, "only in a: the checker");
  DbPass(store.get(), dir);
  want.push_back("only in a: the checker");
  EXPECT_EQ(Sorted(DbTexts(*store)), Sorted(want));
  EXPECT_EQ(Sorted(DbTexts(*store)), Sorted(DbCleanPass(dir, "clean-2.db")));

  // So does the other.
  DbAdd(dir, 'b', 5, "only in b: the linker");
  DbPass(store.get(), dir);
  want.push_back("only in b: the linker");
  EXPECT_EQ(Sorted(DbTexts(*store)), Sorted(want));

  // A copy that holds the session no more is no copy of it: what only it
  // held goes once the session is read again.
  {
    auto dropped = importer::testing::ExecSQL(
        DbFile(dir, 'b'), fmt::format("DELETE FROM part WHERE session_id = '{0}';"
                                      "DELETE FROM message WHERE session_id = '{0}';"
                                      "DELETE FROM session WHERE id = '{0}';",
                                      kDbSession));
    ASSERT_TRUE(dropped) << dropped.error().message();
  }
  DbAdd(dir, 'a', 6, "only in a: the loader");
  DbPass(store.get(), dir);
  const std::vector<std::string> clean = DbCleanPass(dir, "clean-3.db");
  EXPECT_EQ(Sorted(DbTexts(*store)), Sorted(clean));
  EXPECT_EQ(std::count_if(clean.begin(), clean.end(),
                          [](const std::string& t) { return t.starts_with("only in b"); }),
            0);
}

}  // namespace
}  // namespace strovia::capture
