// An OpenCode database held in two places (a copied data folder, a second
// configured root): each capture pass leaves the session as one clean pass
// over the two databases as they are now leaves it, the union of what each
// holds, whichever of them was walked last.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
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

// A capture pass over the roots of the copies named in `copies`.
void DbPass(sqlite::Store* store, const testing::TempDir& dir, std::string_view copies = "ab",
            std::shared_ptr<const llm::Embedder> embedder = nullptr) {
  Reconciler r;
  r.Store = store;
  for (char copy : copies)
    r.Sources.push_back(SourceConfig{"opencode", DbRoot(dir, copy), "", "", ""});
  r.Embedder = std::move(embedder);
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

// The roots of both copies, the first holding a database of three sessions.
void DbMake(const testing::TempDir& dir) {
  ASSERT_TRUE(base::MkdirAll(DbRoot(dir, 'a')));
  ASSERT_TRUE(base::MkdirAll(DbRoot(dir, 'b')));
  auto made =
      importer::testing::ExecSQL(DbFile(dir, 'a'), importer::testing::OpenCodeDatabaseSQL(3));
  ASSERT_TRUE(made) << made.error().message();
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DatabaseCopies, ASessionIsTheUnionOfTheDatabasesThatHoldItNow) {
  testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(DbMake(dir));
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

// Runs `during` at each of its first calls once armed (with the call's
// number) that embed a text holding `marker`, and counts the calls made
// while the archive's write lock is held.
class HookEmbedder : public llm::Embedder {
 public:
  explicit HookEmbedder(std::string archive) : archive_(std::move(archive)) {}
  int64_t Dimensions() const override { return 2; }
  std::string Version() const override { return "hook-v1"; }
  base::Result<std::vector<llm::Embedding>> EmbedTexts(
      const base::Context&, const std::vector<std::string>& texts) const override {
    auto conn = sql::Connection::Open(archive_);
    if (!conn || !conn->Exec("PRAGMA busy_timeout = 0") || !conn->Exec("BEGIN IMMEDIATE")) {
      ++under_lock;
    } else {
      (void)conn->Exec("ROLLBACK");
    }
    const bool marked = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.find(marker_) != std::string::npos;
    });
    if (marked && calls_ < hooked_) during_(calls_++);
    std::vector<llm::Embedding> out;
    for (const std::string& t : texts) out.push_back({t, {float(t.size()), 1}});
    return out;
  }
  void Arm(int calls, std::string marker, std::function<void(int)> during) {
    hooked_ = calls;
    marker_ = std::move(marker);
    during_ = std::move(during);
  }
  mutable int under_lock = 0;

 private:
  std::string archive_;
  int hooked_ = 0;
  std::string marker_;
  std::function<void(int)> during_;
  mutable int calls_ = 0;
};

// A walk prepares its sessions before it takes the write lock. Another
// writer that writes a session meanwhile (the other copy captured while this
// one is embedded) is not overwritten by what was prepared before it: the
// session is read and prepared again, outside the lock at every round (no
// preparation ever runs inside it), and ends as one clean pass leaves it.
TEST(DatabaseCopies, ASessionWrittenWhileAWalkPreparesItIsPreparedAgain) {
  for (int writes : {1, 4}) {
    SCOPED_TRACE(writes);
    testing::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(DbMake(dir));
    const std::string archive = dir.Path("strovia.db");
    auto store = DbOpen(archive);
    ASSERT_TRUE(store);
    auto embedder = std::make_shared<HookEmbedder>(archive);
    DbPass(store.get(), dir, "a", embedder);
    std::filesystem::copy_file(DbFile(dir, 'a'), DbFile(dir, 'b'));
    DbAdd(dir, 'a', 1, "only in a: the lexer");
    DbAdd(dir, 'b', 2, "only in b: the parser");
    DbPass(store.get(), dir, "ab", embedder);

    DbAdd(dir, 'a', 3, "only in a: the checker");
    std::vector<std::string> written = {"only in a: the checker"};
    embedder->Arm(writes, written.front(), [&](int call) {
      written.push_back(fmt::format("only in b: the linker {}", call));
      DbAdd(dir, 'b', 4 + 2 * call, written.back());
      DbPass(store.get(), dir, "b");
      // And a writer of the session row alone: what the walk prepares
      // differs from the archive again, so it embeds (and comes here) again.
      auto renamed = importer::testing::ExecSQL(
          archive, fmt::format("UPDATE sessions SET title = 'renamed {}' WHERE id = '{}'", call,
                               kDbSessionID));
      ASSERT_TRUE(renamed) << renamed.error().message();
    });
    DbPass(store.get(), dir, "a", embedder);
    EXPECT_EQ(embedder->under_lock, 0);
    const std::vector<std::string> texts = DbTexts(*store);
    for (const std::string& t : written) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
    }
    EXPECT_EQ(texts, DbCleanPass(dir, "clean.db"));
  }
}

}  // namespace
}  // namespace strovia::capture
