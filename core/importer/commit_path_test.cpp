// Who commits an import: the import itself, or the writer whose unit it is
// composed into; and a walk that read its database before another import of
// it completed never writes that older read over it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/importer/routes_testing.h"
#include "core/store/sqlite/committer_testing.h"
#include "core/store/sqlite/tx_testing.h"
#include "core/store/tables/import_state.h"

namespace strovia::importer {
namespace {

using testing::OpenStore;
using testing::TempDir;

struct CommitSource {
  std::string source_type;
  std::string path;
  std::string session_id;  // the session the source holds
  int64_t messages = 0;
};

CommitSource CommitCodexTranscript(TempDir& dir) {
  const std::string path = dir.File("rollout.jsonl");
  testing::WriteText(path, testing::CodexMeta("0199a000-0000-7000-8000-0000000000c1") +
                               testing::CodexMessage(1, "user", "rename the flag") +
                               testing::CodexMessage(2, "assistant", "renamed"));
  return {"codex", path, "", 2};
}

CommitSource CommitHermesDatabase(TempDir& dir) {
  const std::string path = dir.File("state.db");
  EXPECT_TRUE(testing::WriteHermesSessions(path, 3));
  return {"hermes", path, "", 6};
}

sqlite::ImportState RecordedState(const std::string& source_type, const std::string& path,
                                  const std::string& watermark, const ImportResult& r) {
  sqlite::ImportState s;
  s.SourceType = source_type;
  s.SourcePath = path;
  s.Watermark = watermark;
  s.ParserVersion = r.ParserVersion;
  s.ParseOffset = r.ParseOffset;
  return s;
}

int64_t CommitStoredMessages(sqlite::Store& store) {
  auto n = store.CountRows("messages");
  EXPECT_TRUE(n) << n.error().message();
  return n.value_or(-1);
}

// An import composed into a writer's own unit, written in the committer's
// transaction with the writer's rows: each kind of source is in the archive
// exactly when the writer's unit commits, its record with it.
TEST(CommitPathTest, AnImportInTheCallersUnitIsCommittedWithIt) {
  struct Case {
    const char* name;
    CommitSource (*make)(TempDir&);
    bool commit;
  };
  const Case cases[] = {
      {"transcript committed", CommitCodexTranscript, true},
      {"transcript dropped", CommitCodexTranscript, false},
      {"database committed", CommitHermesDatabase, true},
      {"database dropped", CommitHermesDatabase, false},
  };
  // The writer's unit: the import, then a write of its own that fails when
  // the case drops the whole.
  class Caller final : public sqlite::Unit {
   public:
    Caller(ImportUnit& import, sqlite::Store& other, bool commit)
        : import_(import), other_(other), commit_(commit) {}
    std::string_view What() const override { return "test"; }
    base::Status Prepare(sqlite::Reader read) override { return import_.Prepare(read); }
    base::Result<bool> Holds(sqlite::Tx& tx) override { return import_.Holds(tx); }
    base::Status Write(sqlite::Tx& tx) override { return import_.Write(tx); }
    base::Status Finish(sqlite::Tx& tx) override {
      TRY(import_.Finish(tx));
      seen_before_commit = CommitStoredMessages(other_);
      if (!commit_) return base::Fail(base::NewError("the writer's own write failed"));
      return base::Ok();
    }
    void Undo() override { import_.Undo(); }
    int64_t seen_before_commit = -1;

   private:
    ImportUnit& import_;
    sqlite::Store& other_;
    bool commit_;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const CommitSource f = c.make(dir);
    const std::string archive = dir.File("strovia.db");
    auto store = OpenStore(archive);
    auto other = OpenStore(archive);  // another process's view
    ImportOptions o;
    o.SourceType = f.source_type;
    o.Path = f.path;
    o.AccountHint = "local";
    o.RecordResult = [&](sqlite::Tx& tx, const ImportResult& r) {
      return sqlite::UpsertImportState(tx, RecordedState(f.source_type, f.path, "w1", r));
    };
    auto unit = ImportUnit::New(base::Context::Background(), *store, o);
    ASSERT_TRUE(unit) << unit.error().message();
    Caller caller(**unit, *other, c.commit);
    base::Status st = sqlite::Commit(*store, caller);
    EXPECT_EQ(bool(st), c.commit) << (st ? "" : st.error().message());
    EXPECT_EQ((*unit)->Result().Messages, f.messages);
    // Nothing is committed by the import itself.
    EXPECT_EQ(caller.seen_before_commit, 0);
    EXPECT_EQ(CommitStoredMessages(*other), c.commit ? f.messages : 0);
    auto state = sqlite::IfFound(sqlite::GetImportState(*other, f.source_type, f.path));
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->has_value(), c.commit);
  }
}

// An import never slips into a write transaction the calling thread holds
// open (one a test began itself): it fails, and the transaction's owner
// decides alone.
TEST(CommitPathTest, AnImportBesideTheThreadsOpenGroupWritesNothingInIt) {
  for (CommitSource (*make)(TempDir&) : {CommitCodexTranscript, CommitHermesDatabase}) {
    TempDir dir;
    const CommitSource f = make(dir);
    SCOPED_TRACE(f.source_type);
    auto store = OpenStore(dir.File("strovia.db"));
    {
      auto group = sqlite::testing::BeginTx(*store, "test");
      ASSERT_TRUE(group) << group.error().message();
      ImportOptions o;
      o.SourceType = f.source_type;
      o.Path = f.path;
      auto imported = ImportFile(base::Context::Background(), store.get(), o);
      ASSERT_FALSE(imported);
      // Refused at its first use of the archive: the read (in checked
      // builds) or the write's transaction.
      const std::string message = imported.error().message();
      EXPECT_TRUE(
          message.find("holds a write transaction of the archive already") != std::string::npos ||
          message.find("takes the transaction (sqlite::Tx), not the store") != std::string::npos)
          << imported.error().message();
      auto st = group->Commit();
      ASSERT_TRUE(st) << st.error().message();
    }
    EXPECT_EQ(CommitStoredMessages(*store), 0);
  }
}

// No unit of the importer's writers is prepared while the archive's write
// lock is held: a transcript, a batch of transcripts (prepared by its
// workers and then by the committer, a group at a time), a database walk, a
// session derived again from its copies, a session's chunks rebuilt, and a
// write of one step.
TEST(CommitPathTest, NoUnitIsPreparedUnderTheLock) {
  TempDir dir;
  const std::string archive = dir.File("strovia.db");
  auto store = OpenStore(archive);
  sqlite::testing::PrepareWatch watch(archive);
  const base::Context ctx = base::Context::Background();

  const CommitSource codex = CommitCodexTranscript(dir);
  ImportOptions one;
  one.SourceType = "codex";
  one.Path = codex.path;
  auto imported = ImportFile(ctx, store.get(), one);
  ASSERT_TRUE(imported) << imported.error().message();

  std::vector<ImportOptions> batch;
  for (int i = 0; i < 6; ++i) {
    const std::string path = dir.File(fmt::format("batch-{}.jsonl", i));
    testing::WriteText(
        path, testing::CodexMeta(fmt::format("0199a000-0000-7000-8000-00000000b0{:02}", i)) +
                  testing::CodexMessage(1, "user", fmt::format("task {}", i)));
    ImportOptions o;
    o.SourceType = "codex";
    o.Path = path;
    batch.push_back(std::move(o));
  }
  // A second copy of the first transcript: its session is united.
  const std::string copy = dir.File("copy/rollout.jsonl");
  ASSERT_TRUE(base::MkdirAll(dir.File("copy"), 0700));
  testing::WriteText(
      copy, testing::ReadText(codex.path) + testing::CodexMessage(3, "user", "and the docs"));
  ImportOptions copied;
  copied.SourceType = "codex";
  copied.Path = copy;
  batch.push_back(copied);
  int failed = 0;
  ImportFiles(ctx, store.get(), batch, BatchOptions{.Threads = 3},
              [&](size_t, base::Result<ImportResult> r) { failed += r ? 0 : 1; });
  EXPECT_EQ(failed, 0);

  const CommitSource hermes = CommitHermesDatabase(dir);
  ImportOptions walk;
  walk.SourceType = "hermes";
  walk.Path = hermes.path;
  ASSERT_TRUE(ImportFile(ctx, store.get(), walk));

  ASSERT_TRUE(std::filesystem::remove(copy));
  EXPECT_EQ(DeriveSharedSessions(ctx, store.get(),
                                 [](const sqlite::SessionCopy&, const base::Error& e) {
                                   ADD_FAILURE() << e.message();
                                 }),
            1);
  ASSERT_TRUE(RebuildChunks(ctx, store.get(), imported->SessionID, nullptr));
  ASSERT_TRUE(sqlite::CommitWrite(*store, "one step", [](sqlite::Tx&) { return base::Ok(); }));

  const std::vector<std::string> prepared = watch.Prepared();
  for (const char* what : {"import", "rebuild chunks", "one step"}) {
    EXPECT_NE(std::find(prepared.begin(), prepared.end(), what), prepared.end()) << what;
  }
  EXPECT_EQ(watch.UnderLock(), std::vector<std::string>{});
}

// Walk A reads the database; before it writes, the database changes and
// walk B of another process imports it whole and records the file. A then
// reads again rather than put its older read over B's rows.
TEST(CommitPathTest, AWalkThatReadBeforeAnotherImportCompletedReadsAgain) {
  TempDir dir;
  const std::string db = dir.File("state.db");
  ASSERT_TRUE(testing::WriteHermesSessions(db, 3));
  const std::string archive = dir.File("strovia.db");
  auto store_a = OpenStore(archive);
  auto store_b = OpenStore(archive);

  auto options = [&](const std::string& watermark) {
    ImportOptions o;
    o.SourceType = "hermes";
    o.Path = db;
    o.AccountHint = "local";
    o.RecordResult = [&db, watermark](sqlite::Tx& tx, const ImportResult& r) {
      return sqlite::UpsertImportState(tx, RecordedState("hermes", db, watermark, r));
    };
    return o;
  };
  bool interleaved = false;
  std::optional<base::Status> b_done;
  ImportOptions a = options("a");
  // Called once A has loaded the database, before it writes anything.
  a.Progress = [&](int64_t, int64_t) {
    if (interleaved) return;
    interleaved = true;
    base::Status grown =
        testing::ExecSQL(db,
                         "INSERT INTO messages(session_id, role, content, timestamp, active) "
                         "VALUES ('walk-2', 'user', 'and the docs too', 1700000010, 1)");
    ASSERT_TRUE(grown) << grown.error().message();
    auto b = ImportFile(base::Context::Background(), store_b.get(), options("b"));
    b_done = b ? base::Ok() : base::Status(base::Fail(b.error()));
  };
  auto walked = ImportFile(base::Context::Background(), store_a.get(), a);
  ASSERT_TRUE(walked) << walked.error().message();
  ASSERT_TRUE(b_done.has_value());
  ASSERT_TRUE(*b_done) << b_done->error().message();

  auto sessions = store_a->ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().message();
  std::optional<schema::Session> grown;
  for (const schema::Session& s : *sessions) {
    if (s.SourceSessionID == "walk-2") grown = s;
  }
  ASSERT_TRUE(grown.has_value());
  auto messages = store_a->ListMessages(grown->ID);
  ASSERT_TRUE(messages) << messages.error().message();
  EXPECT_EQ(messages->size(), 3u);
  EXPECT_EQ(grown->MessageCount, 3);
  EXPECT_EQ(CommitStoredMessages(*store_a), 7);
  auto state = sqlite::GetImportState(*store_a, "hermes", db);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->Watermark, "a");
}

}  // namespace
}  // namespace strovia::importer
