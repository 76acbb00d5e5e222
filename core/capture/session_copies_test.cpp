// A session that several transcripts hold (a resumed copy in another
// folder, a backup put back, an older release writing beside this one): the
// archive holds the union of the copies there are now, whatever happened to
// them in between, and its counts are its rows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/base/sql/sql.h"
#include "core/capture/reconcile_testing.h"
#include "core/capture/reconciler.h"
#include "core/capture/watermark.h"
#include "core/chunker/chunker.h"
#include "core/copies/unite.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/store/sqlite/tx_testing.h"
#include "core/store/tables/archive_digest_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/risk_events.h"

namespace strovia::capture {
namespace {

// The transcripts' meta lines and file names share this id, which is what makes separate files
// copies of one session.
const std::string kCopiesThread = "0199a000-0000-7000-8000-0000000000dd";

// Messages lo..hi-1 of the conversation, with a shell command after every
// fourth; `tag` tells a rewritten conversation from the first one.
std::string CopiesTurns(int lo, int hi, const std::string& tag = "message") {
  std::string out = importer::testing::CodexMeta(kCopiesThread);
  // The index i gives a message its time, role and text, so ranges that overlap hold equal
  // messages: (0, 60) and (30, 90) share 30 to 59 and unite to 90 messages. A command has the time
  // index of the message it follows, so (0, 8) has commands after messages 3 and 7.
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

// Messages at the given times (CodexTime's index), each "<tag> <time>":
// copies whose lines interleave in time.
std::string CopiesAt(const std::vector<int>& times, const std::string& tag = "message") {
  std::string out = importer::testing::CodexMeta(kCopiesThread);
  for (int t : times) {
    out += importer::testing::CodexMessage(t, t % 2 == 0 ? "user" : "assistant",
                                           fmt::format("{} {}", tag, t));
  }
  return out;
}

// The day in the name comes from the letter, 'a' giving 01 and 'b' 02, so the files sort as their
// letters do, which CopiesPreviousReleaseWrites relies on. That holds for 'a' to 'i'; 'j' would
// give 010, which sorts before 02.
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
  // A pass can succeed as a whole and still report errors for single files, so these are turned
  // into test failures one by one.
  for (const FileError& e : result.Summary.Errors) {
    ADD_FAILURE() << e.Path << ": " << e.Err.message();
  }
}

// What an older release wrote when it imported `file`: the session's rows
// replaced by that file's alone (it knew nothing of copies), the counts set
// to them, and the file's watermark recorded, so that this release's next
// pass finds the file unchanged.
void CopiesOlderReleaseWrites(const testing::TempDir& dir, const std::string& file) {
  const std::string scratch = dir.Path(fmt::format("older-{}.db", ::getpid()));
  {
    // The import goes into a scratch archive that holds no other copy, so its rows are this file's
    // alone. The block closes the store before the database is opened again and attached.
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
  // The statements below copy the scratch tables whole and read its counts without a WHERE, so
  // they are right only if the scratch archive holds this one session.
  ASSERT_EQ(session->size(), 1u);
  const std::string id = (*session)[0].ID;
  // The full-text rows go first because they are found through the rowids in chunks, which the
  // third DELETE takes away. No chunks are put back. SELECT * needs both archives to have the same
  // columns in the same order, which holds as both were made by Store::Open. The UPDATEs add no
  // rows, so the session and the import state must be there from an earlier pass or import. DETACH
  // waits for COMMIT, since a database still in a transaction can't be detached.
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

// What the previous release (fad2e3b) wrote when it imported `file`: every
// copy there was read whole and united in the order of their names, the
// archive's messages keeping their ids and places and the messages new to
// it going after them (into the places of stored messages no copy held any
// more first), events with the message they belong to; written with its
// chunks and the file's import state at the file's end, its session write
// dropping the session's stale mark and import digest as that release's
// did.
void CopiesPreviousReleaseWrites(const testing::TempDir& dir, sqlite::Store* store,
                                 const std::string& file, const std::set<char>& present) {
  struct Read {
    std::vector<schema::Message> Messages;
    std::vector<schema::Event> Events;
  };
  std::vector<Read> copies;  // by name: the copies' files sort as their letters
  std::string id;
  for (char copy : present) {
    // The name is the same if a case takes this step twice, so an earlier scratch file is removed
    // first; left there, it would bring its old rows into this copy's import.
    const std::string scratch = dir.Path(fmt::format("previous-{}-{}.db", copy, ::getpid()));
    (void)base::Remove(scratch);
    auto alone = CopiesOpen(scratch);
    ASSERT_TRUE(alone);
    auto imported = importer::ImportFile(base::Context::Background(), alone.get(),
                                         CopiesOptions(dir.Path(CopiesFile(copy))));
    ASSERT_TRUE(imported) << imported.error().message();
    id = imported->SessionID;
    Read r;
    r.Messages = alone->ListMessages(id).value();
    r.Events = sqlite::ListSessionEventsAsStored(*alone, id).value();
    copies.push_back(std::move(r));
  }
  // The stored rows are read before anything is written, and value() needs the session to exist,
  // so a pass or an import has to come before this step.
  const schema::Session stored_session = store->GetSession(id).value();
  const std::vector<schema::Message> stored = store->ListMessages(id).value();

  // A message of the union. M starts as the row of the copy it was taken from; its ID and Seq are
  // replaced below by the ones it gets in the archive.
  struct Slot {
    schema::Message M;
    size_t Copy;
    std::string CopyID;
  };
  std::vector<Slot> slots;
  // held counts, by message key, how many the union has so far. taken leads from a message of a
  // copy to its slot, and own lists the copies' messages whether taken or not. Both go by copy and
  // ID together, since two copies can use the same ID for different messages.
  std::map<std::string, int64_t> held;
  std::map<std::pair<size_t, std::string>, size_t> taken;
  std::set<std::pair<size_t, std::string>> own;
  for (size_t c = 0; c < copies.size(); ++c) {
    std::map<std::string, int64_t> seen;
    for (schema::Message& m : copies[c].Messages) {
      own.emplace(c, m.ID);
      const std::string key = copies::MessageKey(m);
      // A key is taken as often as it occurs in the copy that has it most. If the first copy has
      // it twice and the second three times, the first gives two, the second's first two are
      // passed over, as 1 and 2 are not above 2, and its third is added.
      if (++seen[key] <= held[key]) continue;
      ++held[key];
      taken.emplace(std::make_pair(c, m.ID), slots.size());
      slots.push_back({m, c, m.ID});
    }
  }
  // Stored messages with equal keys wait in their stored order and are handed out one at a time,
  // so repeats keep separate places. The queues point into stored, which must stay unchanged until
  // the matching is done.
  std::map<std::string, std::deque<const schema::Message*>> by_key;
  int64_t next_seq = 0;
  for (const schema::Message& m : stored) {
    by_key[copies::MessageKey(m)].push_back(&m);
    next_seq = std::max(next_seq, m.Seq + 1);
  }
  std::set<std::string> used;
  std::set<int64_t> kept;
  std::vector<bool> placed(slots.size(), false);
  // Messages the archive already has are matched first, all of them, because the places left free
  // and the IDs in use are known only when this loop has ended.
  for (size_t i = 0; i < slots.size(); ++i) {
    auto& same = by_key[copies::MessageKey(slots[i].M)];
    if (same.empty()) continue;
    slots[i].M.ID = same.front()->ID;
    slots[i].M.Seq = same.front()->Seq;
    same.pop_front();
    used.insert(slots[i].M.ID);
    kept.insert(slots[i].M.Seq);
    placed[i] = true;
  }
  std::deque<int64_t> freed;
  for (const schema::Message& m : stored) {
    if (!kept.contains(m.Seq)) freed.push_back(m.Seq);
  }
  // New messages take the freed places first and then go on from next_seq. With stored places 0 to
  // 3 and the message at 2 in no copy any more, two new messages get 2 and 4. Where copy a grows
  // from times 2, 4 to 2, 4, 5, 7, 9, the new ones land after time 12 of copy b, and the next pass
  // has to put them in order.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (placed[i]) continue;
    int64_t seq = next_seq;
    if (!freed.empty()) {
      seq = freed.front();
      freed.pop_front();
    } else {
      ++next_seq;
    }
    std::string mid = slots[i].M.ID;
    // An ID made from the message's place has to follow it to the new place: one ending in 0002
    // that moves to 7 ends in 0007. M.Seq is still the copy's own place here, so this test must
    // come before it is overwritten.
    if (mid == fmt::format("{}:message:{:04d}", id, slots[i].M.Seq)) {
      mid = fmt::format("{}:message:{:04d}", id, seq);
    }
    // An ID already in use gets a suffix, .1, then .2 and so on until one is free.
    for (int n = 1; used.contains(mid); ++n) mid = fmt::format("{}:message:{:04d}.{}", id, seq, n);
    used.insert(mid);
    slots[i].M.ID = mid;
    slots[i].M.Seq = seq;
  }
  sqlite::SessionImport in;
  // The messages are copied, not moved, as the events below still look up their IDs in slots.
  for (Slot& slot : slots) in.Messages.push_back(slot.M);
  std::sort(in.Messages.begin(), in.Messages.end(),
            [](const schema::Message& a, const schema::Message& b) { return a.Seq < b.Seq; });
  std::set<std::string> event_ids;
  for (size_t c = 0; c < copies.size(); ++c) {
    for (schema::Event e : copies[c].Events) {
      // An event of a message that was passed over is dropped, since the union has that message
      // from an earlier copy. An event of a message in the union follows it to its final ID, and
      // one whose MessageID names no message of its copy goes in as it is.
      if (own.contains({c, e.MessageID})) {
        auto it = taken.find({c, e.MessageID});
        if (it == taken.end()) continue;
        e.MessageID = slots[it->second].M.ID;
      }
      if (event_ids.insert(e.ID).second) in.Events.push_back(std::move(e));
    }
  }
  // The session row stays as stored except for its counts, which are taken from the rows about to
  // be written.
  in.Session = stored_session;
  in.Session.MessageCount = static_cast<int64_t>(in.Messages.size());
  in.Session.EventCount = static_cast<int64_t>(in.Events.size());
  in.Replace = true;

  const std::string path = dir.Path(file);
  const std::string bytes = base::ReadFile(path).value();
  // The hash covers the last 65536 bytes, or the whole file if it is shorter: for 100000 bytes the
  // window starts at 34464. Only the file named by the step gets an import state here, though the
  // other copies were read as well.
  const std::string window = bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 65536));
  sqlite::ImportState state;
  state.SourceType = "codex";
  state.SourcePath = path;
  state.Watermark = internal::sourceFileWatermark("codex", path).value();
  state.ParserVersion = "codex-v7";
  state.ParseOffset = static_cast<int64_t>(bytes.size());
  state.PrefixHash = "sha256w:" + base::HexEncode(base::Sha256(window));
  state.SessionID = id;
  // Rows, chunks and import state go in under one transaction, so the next pass can't find one
  // without the others.
  auto tx = sqlite::testing::BeginTx(*store, "previous release");
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(sqlite::ImportSession(*tx, in));
  ASSERT_TRUE(sqlite::UpsertChunks(*tx, chunker::FromMessages(in.Session, in.Messages)));
  ASSERT_TRUE(sqlite::UpsertImportState(*tx, state));
  ASSERT_TRUE(tx->Commit());
}

// Only kWrite reads content. kPass concerns no single copy, yet CopiesRun makes a file name before
// it looks at the kind, so copy needs a valid letter even there.
struct CopiesStep {
  enum Kind {
    kWrite,
    kRemove,
    kPass,
    kImportRelative,
    kImportAgain,
    kOlderRelease,
    kPreviousRelease
  } kind;
  char copy = 'a';
  std::string content;
};

struct CopiesCase {
  std::string name;
  std::vector<CopiesStep> steps;
  // Every message of the copies has a time of its own (CopiesAt): the
  // session's order is then the order of their times.
  bool in_time = false;
};

// Whether the session's messages come in the order of their times.
void ExpectInTime(sqlite::Store& store) {
  auto sessions = store.ListSessions();
  ASSERT_TRUE(sessions);
  for (const schema::Session& s : *sessions) {
    auto messages = store.ListMessages(s.ID);
    ASSERT_TRUE(messages);
    // Neighbours with equal times pass, and a session of one message or none has nothing to
    // compare.
    for (size_t i = 1; i < messages->size(); ++i) {
      EXPECT_FALSE((*messages)[i].CreatedAt.Before((*messages)[i - 1].CreatedAt))
          << (*messages)[i - 1].Text << " before " << (*messages)[i].Text;
    }
  }
}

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
// The previous release (fad2e3b) imports the copy, between this release's
// passes.
CopiesStep PreviousRelease(char copy) { return {CopiesStep::kPreviousRelease, copy, ""}; }

// present holds the letters whose files exist, and the test builds its clean directory from it, so
// a step that adds or deletes a file has to update it. A fatal assertion here or in a helper ends
// only that function, which is why the caller checks HasFatalFailure after the call.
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
      // The working directory belongs to the whole process, so it is set back before the import's
      // result is checked; a failed assertion would otherwise leave later tests in this case's
      // directory.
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
    case CopiesStep::kPreviousRelease:
      CopiesPreviousReleaseWrites(dir, store, file, present);
      return;
  }
}

TEST(SessionCopies, EveryHistoryEndsAsOneCleanPassOverTheCopiesThereAre) {
  // What counts is the copies at the end of a history. In the first case these hold messages 0 to
  // 19 and 30 to 89, so 20 to 29, which only the uncut copy held, must be gone and 80 remain.
  // Times 2, 3, 5, 7, 9 and 2, 4, 6, 8 unite to 2 to 9, the shared 2 counting once.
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
      // The copy whose name comes first lacks message 3.
      {"a second copy that lacks a message, imported after the first",
       {Write('a', CopiesAt({1, 2, 4, 5})), Write('b', CopiesAt({1, 2, 3, 4, 5})), ImportAgain('b'),
        ImportAgain('a')},
       true},
      {"a second copy that lacks a message, imported before the first",
       {Write('a', CopiesAt({1, 2, 4, 5})), Write('b', CopiesAt({1, 2, 3, 4, 5})), ImportAgain('a'),
        ImportAgain('b')},
       true},
      {"a second copy that lacks a message, in one pass",
       {Write('a', CopiesAt({1, 2, 4, 5})), Write('b', CopiesAt({1, 2, 3, 4, 5})), Pass()},
       true},
      {"copies whose lines interleave, imported in either order",
       {Write('a', CopiesAt({2, 3, 5, 7, 9})), Write('b', CopiesAt({2, 4, 6, 8})), ImportAgain('b'),
        ImportAgain('a'), Pass()},
       true},
      {"the previous release writes a grown copy between two passes",
       {Write('a', CopiesAt({2, 4})), Write('b', CopiesAt({2, 4, 6, 8, 10, 12})), Pass(),
        Write('a', CopiesAt({2, 4, 5, 7, 9})), PreviousRelease('a'), Pass()},
       true},
      {"the previous release writes, then the other copy grows",
       {Write('a', CopiesAt({2, 4})), Write('b', CopiesAt({2, 4, 6, 8, 10, 12})), Pass(),
        Write('a', CopiesAt({2, 4, 5, 7, 9})), PreviousRelease('a'),
        Write('b', CopiesAt({2, 4, 6, 8, 10, 12, 14})), Pass(),
        Write('b', CopiesAt({2, 4, 6, 8, 10, 12, 14, 16})), Pass()},
       true},
      {"both copies grow between passes",
       {Write('a', CopiesTurns(0, 30)), Write('b', CopiesTurns(0, 20)), Pass(),
        Write('a', CopiesTurns(0, 36)), Write('b', CopiesTurns(0, 26)), Pass(),
        Write('a', CopiesTurns(0, 40)), Write('b', CopiesTurns(0, 44)), Pass()}},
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
    const std::string got = testing::SessionsDigest(*store);

    testing::TempDir clean_dir;
    // The files are carried over byte for byte under the same relative names, so the clean archive
    // starts from the same copies and lacks only their history.
    for (char copy : present) {
      auto bytes = base::ReadFile(dir.Path(CopiesFile(copy)));
      ASSERT_TRUE(bytes);
      clean_dir.Write(CopiesFile(copy), *bytes);
    }
    auto clean = CopiesOpen(clean_dir.Path("archive.db"));
    CopiesPass(clean.get(), clean_dir);
    EXPECT_EQ(got, testing::SessionsDigest(*clean));
    // Equal digests wouldn't show an order that is wrong in both archives, so each is checked by
    // itself. A trace lasts to the end of its block, so a failure in the clean archive shows both
    // labels.
    if (c.in_time) {
      SCOPED_TRACE("the history");
      ExpectInTime(*store);
      SCOPED_TRACE("one clean pass");
      ExpectInTime(*clean);
    }

    // The copies imported again as they are change nothing, ids included.
    const auto before = sqlite::testing::ArchiveDigest(*store, sqlite::testing::Chunks::kAsCut);
    // ImportAgain leaves present as it is, so the set can be passed on while the loop runs over
    // it; a Remove here would erase the element the loop stands on.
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
