// A session that several transcripts hold (a resumed copy in another
// folder, a backup put back, an older release writing beside this one): the
// archive holds the union of the copies there are now, whatever happened to
// them in between, and its counts are its rows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/capture/reconcile_testing.h"
#include "core/capture/reconciler.h"
#include "core/capture/watermark.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/store/tables/archive_digest_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/risk_events.h"

namespace strovia::capture {
namespace {

const std::string kCopiesThread = "0199a000-0000-7000-8000-0000000000dd";

// Messages lo..hi-1 of the conversation, with a shell command after every
// fourth; `tag` tells a rewritten conversation from the first one.
std::string CopiesTurns(int lo, int hi, const std::string& tag = "message") {
  std::string out = importer::testing::CodexMeta(kCopiesThread);
  for (int i = lo; i < hi; ++i) {
    out += importer::testing::CodexMessage(i + 1, i % 2 == 0 ? "user" : "assistant",
                                           fmt::format("{} {}", tag, i));
    if (i % 4 == 3) {
      out += importer::testing::CodexCommand(i + 1, fmt::format("call-{}-{}", tag, i),
                                             fmt::format("make step-{}", i));
    }
  }
  return out;
}

std::string CopiesFile(char copy) {
  return fmt::format("codex/sessions/2026/01/0{}/rollout-2026-01-05T10-00-00-{}.jsonl",
                     copy - 'a' + 1, kCopiesThread);
}

importer::ImportOptions CopiesOptions(std::string path) {
  importer::ImportOptions o;
  o.SourceType = "codex";
  o.Path = std::move(path);
  return o;
}

std::unique_ptr<sqlite::Store> CopiesOpen(const std::string& path) {
  auto store = sqlite::Store::Open(path);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

Reconciler CopiesReconciler(sqlite::Store* store, const testing::TempDir& dir) {
  Reconciler r;
  r.Store = store;
  r.Sources = {SourceConfig{"codex", dir.Path("codex/sessions"), "", "", ""}};
  r.Now = [] { return base::Time::Unix(1'800'000'000); };
  return r;
}

void CopiesPass(sqlite::Store* store, const testing::TempDir& dir) {
  ReconcileResult result = CopiesReconciler(store, dir).Reconcile(base::Context::Background());
  ASSERT_TRUE(result.Status) << result.Status.error().message();
  for (const FileError& e : result.Summary.Errors) {
    ADD_FAILURE() << e.Path << ": " << e.Err.message();
  }
}

// What a clean pass and a history are compared by: every message (role,
// time, text) and event (id, kind, command, text), each with the chunks
// that index it; counts checked against the rows on the way.
std::string CopiesDigest(sqlite::Store& store) {
  auto sessions = store.ListSessions();
  EXPECT_TRUE(sessions);
  std::string out;
  for (const schema::Session& s : sessions.value_or(std::vector<schema::Session>{})) {
    auto messages = store.ListMessages(s.ID);
    auto events = sqlite::ListSessionEventsAsStored(store, s.ID);
    auto chunks = sqlite::ListChunks(store, s.ID, 1 << 30);
    EXPECT_TRUE(messages && events && chunks);
    if (!messages || !events || !chunks) return out;
    EXPECT_EQ(s.MessageCount, static_cast<int64_t>(messages->size())) << "message_count";
    EXPECT_EQ(s.EventCount, static_cast<int64_t>(events->size())) << "event_count";
    std::set<int64_t> seqs;
    std::vector<std::string> lines;
    for (const schema::Message& m : *messages) {
      EXPECT_TRUE(seqs.insert(m.Seq).second) << "seq " << m.Seq << " twice";
      int64_t holders = 0;
      for (const schema::Chunk& c : *chunks) holders += c.MsgStart <= m.Seq && m.Seq <= c.MsgEnd;
      lines.push_back(fmt::format("message {} {} {} in {} chunks", m.Role,
                                  m.CreatedAt.UnixNanoseconds(), m.Text, holders > 0));
    }
    for (const schema::Event& e : *events) {
      lines.push_back(fmt::format("event {} {} {} {}", e.ID, e.Type, e.Command, e.Text));
    }
    std::sort(lines.begin(), lines.end());
    out += fmt::format("session {}\n", s.ID);
    for (const std::string& line : lines) out += line + "\n";
  }
  return out;
}

// What an older release wrote when it imported `file`: the session's rows
// replaced by that file's alone (it knew nothing of copies), the counts set
// to them, and the file's watermark recorded, so that this release's next
// pass finds the file unchanged.
void CopiesOlderReleaseWrites(const testing::TempDir& dir, const std::string& file) {
  const std::string scratch = dir.Path(fmt::format("older-{}.db", ::getpid()));
  {
    auto older = CopiesOpen(scratch);
    ASSERT_TRUE(older);
    auto imported = importer::ImportFile(base::Context::Background(), older.get(),
                                         CopiesOptions(dir.Path(file)));
    ASSERT_TRUE(imported) << imported.error().message();
  }
  auto watermark = internal::sourceFileWatermark("codex", dir.Path(file));
  ASSERT_TRUE(watermark);
  auto conn = sql::Connection::Open(dir.Path("archive.db"));
  ASSERT_TRUE(conn) << conn.error().message();
  auto session = CopiesOpen(scratch)->ListSessions();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->size(), 1u);
  const std::string id = (*session)[0].ID;
  const std::string sql = fmt::format(R"(
ATTACH '{0}' AS older;
BEGIN IMMEDIATE;
DELETE FROM chunks_fts WHERE rowid IN (SELECT rowid FROM chunks WHERE session_id = '{1}');
DELETE FROM chunk_embeddings WHERE session_id = '{1}';
DELETE FROM chunks WHERE session_id = '{1}';
DELETE FROM events WHERE session_id = '{1}';
DELETE FROM messages WHERE session_id = '{1}';
INSERT INTO messages SELECT * FROM older.messages;
INSERT INTO events SELECT * FROM older.events;
UPDATE sessions SET message_count = (SELECT message_count FROM older.sessions),
  event_count = (SELECT event_count FROM older.sessions) WHERE id = '{1}';
UPDATE import_state SET watermark = '{2}' WHERE source_path = '{3}';
COMMIT;
DETACH older;)",
                                      scratch, id, *watermark, dir.Path(file));
  base::Status st = conn->Exec(sql);
  ASSERT_TRUE(st) << st.error().message();
}

struct CopiesStep {
  enum Kind { kWrite, kRemove, kPass, kImportRelative, kImportAgain, kOlderRelease } kind;
  char copy = 'a';
  std::string content;
};

struct CopiesCase {
  std::string name;
  std::vector<CopiesStep> steps;
};

CopiesStep Write(char copy, std::string content) {
  return {CopiesStep::kWrite, copy, std::move(content)};
}
CopiesStep Remove(char copy) { return {CopiesStep::kRemove, copy, ""}; }
CopiesStep Pass() { return {CopiesStep::kPass, 'a', ""}; }
// `import --path` of the copy, named relative to the working directory.
CopiesStep ImportRelative(char copy) { return {CopiesStep::kImportRelative, copy, ""}; }
// The copy parsed whole again without its import state, as reprocess does.
CopiesStep ImportAgain(char copy) { return {CopiesStep::kImportAgain, copy, ""}; }
CopiesStep OlderRelease(char copy) { return {CopiesStep::kOlderRelease, copy, ""}; }

void CopiesRun(const testing::TempDir& dir, sqlite::Store* store, const CopiesStep& step,
               std::set<char>& present) {
  const std::string file = CopiesFile(step.copy);
  switch (step.kind) {
    case CopiesStep::kWrite:
      dir.Write(file, step.content);
      present.insert(step.copy);
      return;
    case CopiesStep::kRemove:
      ASSERT_TRUE(base::Remove(dir.Path(file)));
      present.erase(step.copy);
      return;
    case CopiesStep::kPass:
      CopiesPass(store, dir);
      return;
    case CopiesStep::kImportRelative: {
      char cwd[PATH_MAX];
      ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
      ASSERT_EQ(::chdir(dir.Path("").c_str()), 0);
      auto imported =
          importer::ImportFile(base::Context::Background(), store, CopiesOptions("./" + file));
      ASSERT_EQ(::chdir(cwd), 0);
      ASSERT_TRUE(imported) << imported.error().message();
      return;
    }
    case CopiesStep::kImportAgain: {
      auto imported =
          importer::ImportFile(base::Context::Background(), store, CopiesOptions(dir.Path(file)));
      ASSERT_TRUE(imported) << imported.error().message();
      return;
    }
    case CopiesStep::kOlderRelease:
      CopiesOlderReleaseWrites(dir, file);
      return;
  }
}

TEST(SessionCopies, EveryHistoryEndsAsOneCleanPassOverTheCopiesThereAre) {
  const CopiesCase cases[] = {
      {"two copies, the first cut",
       {Write('a', CopiesTurns(0, 60)), Write('b', CopiesTurns(30, 90)), Pass(),
        Write('a', CopiesTurns(0, 20)), Pass()}},
      {"two copies, the first rewritten",
       {Write('a', CopiesTurns(0, 60)), Write('b', CopiesTurns(40, 120)), Pass(),
        Write('a', CopiesTurns(0, 60, "rewritten")), Pass()}},
      {"two copies, the second rewritten, then the first cut",
       {Write('a', CopiesTurns(0, 30)), Write('b', CopiesTurns(0, 50)), Pass(),
        Write('b', CopiesTurns(0, 50, "rewritten")), Pass(), Write('a', CopiesTurns(0, 10)),
        Pass()}},
      {"two copies, the first deleted",
       {Write('a', CopiesTurns(0, 40)), Write('b', CopiesTurns(20, 50)), Pass(), Remove('a'),
        Pass()}},
      {"two copies, the first deleted and put back",
       {Write('a', CopiesTurns(0, 40)), Write('b', CopiesTurns(20, 50)), Pass(), Remove('a'),
        Pass(), Write('a', CopiesTurns(0, 40)), Pass()}},
      {"two copies, the first grown",
       {Write('a', CopiesTurns(0, 20)), Write('b', CopiesTurns(0, 30)), Pass(),
        Write('a', CopiesTurns(0, 45)), Pass()}},
      {"three copies, one cut, one rewritten, one deleted",
       {Write('a', CopiesTurns(0, 30)), Write('b', CopiesTurns(10, 50)),
        Write('c', CopiesTurns(40, 70)), Pass(), Write('b', CopiesTurns(10, 15)), Pass(),
        Write('c', CopiesTurns(40, 70, "rewritten")), Pass(), Remove('a'), Pass()}},
      {"three copies, the second deleted and put back cut",
       {Write('a', CopiesTurns(0, 30)), Write('b', CopiesTurns(10, 50)),
        Write('c', CopiesTurns(0, 70)), Pass(), Remove('b'), Pass(),
        Write('b', CopiesTurns(10, 20)), Pass()}},
      {"a relative path, then the capture pass",
       {Write('a', CopiesTurns(0, 26)), ImportRelative('a'), Pass(),
        Write('a', CopiesTurns(0, 26, "rewritten")), Pass()}},
      {"a relative path beside a second copy",
       {Write('a', CopiesTurns(0, 26)), Write('b', CopiesTurns(10, 40)), ImportRelative('a'),
        Pass(), Write('a', CopiesTurns(0, 12)), ImportRelative('a'), Pass()}},
      {"each copy parsed again three times",
       {Write('a', CopiesTurns(0, 8)), Write('b', CopiesTurns(4, 12)), Pass(), ImportAgain('a'),
        ImportAgain('a'), ImportAgain('a'), ImportAgain('b')}},
      {"an older release writes a grown copy between two passes",
       {Write('a', CopiesTurns(0, 7)), Write('b', CopiesTurns(0, 5)), Pass(),
        Write('b', CopiesTurns(0, 6)), OlderRelease('b'), Pass()}},
      {"an older release writes the other copy, then the first changes",
       {Write('a', CopiesTurns(0, 30)), Write('b', CopiesTurns(20, 40)), Pass(), OlderRelease('a'),
        Write('b', CopiesTurns(20, 44)), Pass()}},
  };
  for (const CopiesCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::set<char> present;
    auto store = CopiesOpen(dir.Path("archive.db"));
    ASSERT_TRUE(store);
    for (const CopiesStep& step : c.steps) {
      CopiesRun(dir, store.get(), step, present);
      if (HasFatalFailure()) return;
    }
    const std::string got = CopiesDigest(*store);

    testing::TempDir clean_dir;
    for (char copy : present) {
      auto bytes = base::ReadFile(dir.Path(CopiesFile(copy)));
      ASSERT_TRUE(bytes);
      clean_dir.Write(CopiesFile(copy), *bytes);
    }
    auto clean = CopiesOpen(clean_dir.Path("archive.db"));
    CopiesPass(clean.get(), clean_dir);
    EXPECT_EQ(got, CopiesDigest(*clean));

    // The copies imported again as they are change nothing, ids included.
    const auto before = sqlite::testing::ArchiveDigest(*store, sqlite::testing::Chunks::kAsCut);
    for (char copy : present) {
      CopiesRun(dir, store.get(), ImportAgain(copy), present);
    }
    CopiesPass(store.get(), dir);
    sqlite::testing::ExpectSameArchive(
        sqlite::testing::ArchiveDigest(*store, sqlite::testing::Chunks::kAsCut), before);
  }
}

}  // namespace
}  // namespace strovia::capture
