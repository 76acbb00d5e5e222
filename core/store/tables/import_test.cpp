/*
 * Runs session imports and finding upserts against a store on a file in a temporary directory,
 * then reads the tables back with plain SQL, so what is checked is what was stored and not what
 * the API reports. Tests mostly start from one complete import, change a few fields, import again
 * and compare row counts, texts, error messages and the sessions revision. The table-driven tests
 * spoil a fresh import for each case and expect an exact error, with no rows and no revision bump
 * left behind. The last two tests hold SQLite's write lock on purpose, to see what readers and
 * other writers do meanwhile.
 */
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "core/store/sqlite/committer_testing.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"
#include "tests/support/wait.h"

namespace strovia::sqlite {
namespace {

using testing::ExecOrDie;
using testing::FTSMatches;
using testing::MakeChunk;
using testing::MakeEvent;
using testing::MakeFinding;
using testing::MakeMessage;
using testing::MakeSession;
using testing::QueryInt;
using testing::QueryText;

// Reads 0 on a new store, where store_meta has no such row yet; the revision tests count up from
// there.
int64_t Revision(Store& store) {
  return QueryInt(store, "SELECT v FROM store_meta WHERE k = 'sessions_revision'");
}

// The table name is pasted into the SQL, since SQLite cannot bind an identifier as a parameter, so
// pass fixed table names here.
int64_t Count(Store& store, const std::string& table) {
  return QueryInt(store, "SELECT COUNT(*) FROM " + table);
}

// A session with two messages, an event, two chunks and a finding.
SessionImport FullImport(const std::string& id) {
  SessionImport in;
  in.Session = MakeSession(id);
  // Message ids follow from session and seq: for "s1" these are s1:m0 and s1:m1, the ids later
  // tests name in metadata updates and id clashes.
  in.Messages = {MakeMessage(id, 0, "alpha question"), MakeMessage(id, 1, "bravo answer")};
  in.Events = {MakeEvent(id, id + ":e0")};
  // Each chunk repeats the text of the one message it covers (0 to 0, then 1 to 1), so a word such
  // as "bravo" matches a single full-text row per session.
  in.Chunks = {MakeChunk(id, id + ":c0", "alpha question", 0, 0),
               MakeChunk(id, id + ":c1", "bravo answer", 1, 1)};
  in.RedactionFindings = {MakeFinding(id, id + ":f0")};
  return in;
}

// Gives each test its own store on a new file, so counts over whole tables and revisions starting
// at 0 hold whatever other tests wrote.
class StoreImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(dir_.path() + "/strovia.db");
    // A fatal failure in SetUp makes gtest skip the test body, so store() is not dereferenced when
    // the open failed.
    ASSERT_TRUE(store_);
  }
  Store& store() { return *store_; }

  // Declared before the store because members are destroyed in reverse order: the store closes
  // before the directory that holds its file goes away.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreImportTest, WritesEveryRowAndStampsFindings) {
  SessionImport in = FullImport("s1");
  in.Session.Metadata = {{"b", "<2>"}, {"a", "1"}};
  in.Session.Status = "active";
  ASSERT_TRUE(sqlite::ImportSession(store(), in));

  EXPECT_EQ(Count(store(), "sessions"), 1);
  EXPECT_EQ(Count(store(), "messages"), 2);
  EXPECT_EQ(Count(store(), "events"), 1);
  EXPECT_EQ(Count(store(), "chunks"), 2);
  EXPECT_EQ(Count(store(), "chunks_fts"), 2);
  EXPECT_EQ(QueryText(store(), "SELECT metadata FROM sessions"),
            R"({"a":"1","b":"\u003c2\u003e"})");
  EXPECT_EQ(QueryText(store(), "SELECT started_at FROM sessions"),
            "2026-01-02T10:00:00.000000000Z");
  // An empty status becomes "detected", a zero time the clock's now.
  EXPECT_EQ(QueryText(store(), "SELECT status || ' ' || created_at FROM redaction_findings"),
            "detected 2026-01-02T10:00:00.500000000Z");
  EXPECT_EQ(FTSMatches(store(), "bravo"), 1);
}

// The revision counts imports, not changes: writing identical values moves it from 1 to 2, while
// the row counts stay at 2 because the ids are already stored.
TEST_F(StoreImportTest, EveryImportBumpsTheRevision) {
  EXPECT_EQ(Revision(store()), 0);
  SessionImport in = FullImport("s1");
  ASSERT_TRUE(sqlite::ImportSession(store(), in));
  EXPECT_EQ(Revision(store()), 1);
  ASSERT_TRUE(sqlite::ImportSession(store(), in));  // the same values again
  EXPECT_EQ(Revision(store()), 2);
  EXPECT_EQ(Count(store(), "messages"), 2);
  // A second import that added full-text rows without dropping the old ones would give 4 here.
  EXPECT_EQ(Count(store(), "chunks_fts"), 2);
  // Findings outside an import leave the revision alone.
  ASSERT_TRUE(sqlite::UpsertRedactionFindings(store(), {MakeFinding("s1", "other")}));
  // An empty list is accepted as a successful write of nothing.
  ASSERT_TRUE(sqlite::UpsertRedactionFindings(store(), {}));
  EXPECT_EQ(Revision(store()), 2);
}

// Replace makes the session's messages, events, chunks and findings equal to the new import, and
// takes the embedding and full-text row of a dropped chunk with them. Artifacts are not part of
// the import, so they survive it.
TEST_F(StoreImportTest, ReplaceDropsWhatTheNewImportLacksButKeepsArtifacts) {
  ASSERT_TRUE(sqlite::ImportSession(store(), FullImport("s1")));
  ASSERT_TRUE(
      sqlite::ImportSession(store(), FullImport("s2")));  // a neighbour that must stay whole
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), {{"s1:c1", "s1", "v1", 2, {1.0f, 2.0f}, {}},
                                                      {"s2:c1", "s2", "v1", 2, {1.0f, 2.0f}, {}}}));
  // Inserted by plain SQL, as a row of the session that neither import mentions.
  ExecOrDie(store(),
            "INSERT INTO artifacts(id, session_id, content_hash, created_at) "
            "VALUES('s1:artifact:raw-source', 's1', 'h', '2026-01-02T10:00:00.000000000Z')");

  SessionImport in = FullImport("s1");
  in.Replace = true;
  // Message 1 leaves together with s1:c1, the chunk that covers it, so the remaining s1:c0 still
  // points at a message that exists.
  in.Messages.pop_back();
  in.Events.clear();
  in.Chunks.pop_back();  // drops s1:c1, the chunk with the embedding
  in.RedactionFindings.clear();
  ASSERT_TRUE(sqlite::ImportSession(store(), in));

  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 1);
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM events WHERE session_id = 's1'"), 0);
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunks WHERE session_id = 's1'"), 1);
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM redaction_findings WHERE session_id = 's1'"),
            0);
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunk_embeddings WHERE session_id = 's1'"), 0);
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunks_fts WHERE chunk_id = 's1:c1'"), 0);
  EXPECT_EQ(Count(store(), "artifacts"), 1);
  // Full-text rows still sit under their chunks' rowids, one per chunk.
  EXPECT_EQ(QueryInt(store(),
                     "SELECT COUNT(*) FROM chunks c JOIN chunks_fts f ON f.rowid = c.rowid "
                     "AND f.chunk_id = c.id AND f.text = c.text"),
            Count(store(), "chunks"));
  // The join above counts only chunks with a matching full-text row and would miss leftovers. With
  // the totals equal as well, here 3 (s1:c0, s2:c0 and s2:c1), no full-text row is without its
  // chunk.
  EXPECT_EQ(Count(store(), "chunks_fts"), Count(store(), "chunks"));
  EXPECT_EQ(testing::FTSIndexProblem(store()), "");
  // The neighbour is untouched.
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM messages WHERE session_id = 's2'"), 2);
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunk_embeddings WHERE session_id = 's2'"), 1);
}

// Without Replace an import only adds and updates: a known id is rewritten in place, a new id is
// inserted, and rows it does not name stay as they were.
TEST_F(StoreImportTest, WithoutReplaceUnmentionedRowsStayAndKnownIdsUpdate) {
  ASSERT_TRUE(sqlite::ImportSession(store(), FullImport("s1")));
  SessionImport in;
  in.Session = MakeSession("s1");
  // A stored id, a new one, and a new one named twice in the same import
  // (the last one written holds).
  schema::Message first_try = MakeMessage("s1", 3, "delta first");
  in.Messages = {MakeMessage("s1", 1, "bravo rewritten"), MakeMessage("s1", 2, "charlie"),
                 first_try, MakeMessage("s1", 3, "delta again")};
  schema::Event event = MakeEvent("s1", "s1:e0");
  event.Text = "event rewritten";
  in.Events = {event, MakeEvent("s1", "s1:e1")};
  auto imported = sqlite::ImportSession(store(), in);
  ASSERT_TRUE(imported) << imported.error().message();
  // Seq 0 is untouched, seq 1 rewritten, seq 2 and 3 added; seq 3 was given twice but is one id
  // and so one row.
  EXPECT_EQ(Count(store(), "messages"), 4);
  EXPECT_EQ(QueryText(store(), "SELECT text FROM messages WHERE seq = 1"), "bravo rewritten");
  EXPECT_EQ(QueryText(store(), "SELECT text FROM messages WHERE seq = 3"), "delta again");
  // The import names no chunks, so both stored ones stay, even though the text of message 1
  // changed.
  EXPECT_EQ(Count(store(), "chunks"), 2);
  EXPECT_EQ(Count(store(), "events"), 2);
  EXPECT_EQ(QueryText(store(), "SELECT text FROM events WHERE id = 's1:e0'"), "event rewritten");
}

TEST_F(StoreImportTest, SeqClashFailsIncrementallyButNotWithReplace) {
  ASSERT_TRUE(sqlite::ImportSession(store(), FullImport("s1")));
  SessionImport in;
  in.Session = MakeSession("s1");
  schema::Message clash = MakeMessage("s1", 1, "new id, old seq");
  // With its usual id, s1:m1, the message would update the stored row. Another id makes it a new
  // row, which collides with the stored one on (session_id, seq).
  clash.ID = "s1:other";
  in.Messages = {clash};
  auto failed = sqlite::ImportSession(store(), in);
  ASSERT_FALSE(failed);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves SQLite's
  // own wording after it open.
  EXPECT_EQ(failed.error().message().rfind("upsert message: ", 0), 0u) << failed.error().message();
  // The same rows now pass, because under Replace the stored s1:m1 no longer holds seq 1.
  in.Replace = true;
  ASSERT_TRUE(sqlite::ImportSession(store(), in));
  EXPECT_EQ(QueryText(store(), "SELECT id FROM messages WHERE seq = 1"), "s1:other");
}

// An update sets the metadata of a message to exactly the given map; it does not merge, so "old"
// and "keep" are both gone afterwards.
TEST_F(StoreImportTest, MetadataUpdateReplacesTheWholeMap) {
  SessionImport first = FullImport("s1");
  first.Messages[0].Metadata = {{"old", "1"}, {"keep", "?"}};
  ASSERT_TRUE(sqlite::ImportSession(store(), first));

  SessionImport in;
  in.Session = MakeSession("s1");
  // The update may name a message written by the same import.
  in.Messages = {MakeMessage("s1", 2, "charlie")};
  // Each entry names its message by id, session and seq. s1:m2 does not exist before this import,
  // so updates have to run after the messages are written.
  in.MessageMetadataUpdates = {{"s1:m0", "s1", 0, {{"new", "2"}}},
                               {"s1:m2", "s1", 2, {{"x", "y"}}}};
  ASSERT_TRUE(sqlite::ImportSession(store(), in));
  EXPECT_EQ(QueryText(store(), "SELECT metadata FROM messages WHERE id = 's1:m0'"),
            R"({"new":"2"})");
  EXPECT_EQ(QueryText(store(), "SELECT metadata FROM messages WHERE id = 's1:m2'"), R"({"x":"y"})");
}

// Failures inside the transaction leave nothing of the import behind.
TEST_F(StoreImportTest, FailedImportLeavesNothingBehind) {
  // A stored neighbour makes the starting point non-empty: revision 1 and 2 full-text rows. A
  // rollback must return to these values, which an emptied store would not show.
  ASSERT_TRUE(sqlite::ImportSession(store(), FullImport("base")));
  const int64_t revision = Revision(store());
  const int64_t fts_rows = Count(store(), "chunks_fts");

  struct Case {
    const char* name;
    std::function<void(SessionImport&)> spoil;
    std::string want;
  };
  // Several cases put the bad row behind good ones, such as a chunk at index 2 after two valid
  // chunks, so that rows accepted earlier must disappear too. The duplicate seq keeps its own id
  // s1:m1, which leaves the UNIQUE pair of session and seq as the only clash.
  const Case cases[] = {
      {"duplicate seq", [](SessionImport& in) { in.Messages[1].Seq = 0; },
       "upsert message: UNIQUE constraint failed: messages.session_id, messages.seq"},
      {"bad chunk at index 2",
       [](SessionImport& in) { in.Chunks.push_back(MakeChunk("s1", "s1:c2", "delta", 3, 2)); },
       "validate chunk 2: chunk message end cannot be before start"},
      {"metadata update matching no row",
       [](SessionImport& in) {
         // The id is right but s1:m1 has seq 1, not 7. The update must match on all its keys, and
         // matching 0 rows is an error, not a silent skip.
         in.MessageMetadataUpdates = {{"s1:m1", "s1", 7, {{"k", "v"}}}};
       },
       "update message metadata: matched 0 rows, want 1"},
      {"message of an unknown session",
       [](SessionImport& in) { in.Messages[1].SessionID = "nobody"; },
       "upsert message: FOREIGN KEY constraint failed"},
      {"finding without a rule", [](SessionImport& in) { in.RedactionFindings[0].RuleID.clear(); },
       "redaction finding rule id is required"},
      {"finding with a bad span",
       [](SessionImport& in) {
         in.RedactionFindings[0].Span = {4, 2};
       },
       "validate redaction span: span end cannot be before start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the damage done by one spoil does not reach the next.
    SessionImport in = FullImport("s1");
    c.spoil(in);
    auto st = sqlite::ImportSession(store(), in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 0);
    EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 0);
    EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM events WHERE session_id = 's1'"), 0);
    EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunks WHERE session_id = 's1'"), 0);
    // Counted over the whole table against the neighbour's rows, so a leftover full-text row shows
    // whatever chunk it belongs to.
    EXPECT_EQ(Count(store(), "chunks_fts"), fts_rows);
    EXPECT_EQ(testing::FTSIndexProblem(store()), "");
    EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM redaction_findings WHERE session_id = 's1'"),
              0);
    EXPECT_EQ(Revision(store()), revision);
  }
}

// These faults show in the import's own values, without looking at stored rows, and are reported
// before the store is touched. Compare the metadata update with seq 7 above: it is well formed and
// fails only once it matches no row.
TEST_F(StoreImportTest, ValidationFailsBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::function<void(SessionImport&)> spoil;
    std::string want;
  };
  const Case cases[] = {
      {"session", [](SessionImport& in) { in.Session.ID.clear(); },
       "validate session: session id is required"},
      {"second message", [](SessionImport& in) { in.Messages[1].Role = "robot"; },
       "validate message 1: unknown message role \"robot\""},
      {"replace with update",
       [](SessionImport& in) {
         // The update is valid by itself; only its combination with Replace is refused.
         in.Replace = true;
         in.MessageMetadataUpdates = {{"s1:m0", "s1", 0, {{"k", "v"}}}};
       },
       "message metadata updates require an incremental import"},
      {"update without metadata",
       [](SessionImport& in) {
         // Update 0 is complete and update 1 has an empty map, so the error must carry index 1.
         in.MessageMetadataUpdates = {{"s1:m0", "s1", 0, {{"k", "v"}}}, {"s1:m1", "s1", 1, {}}};
       },
       "validate message metadata update 1: id, session, sequence, and metadata are required"},
      {"update with negative seq",
       [](SessionImport& in) {
         // Zero is a valid sequence, as update 0 of the case above shows; a negative one counts as
         // missing.
         in.MessageMetadataUpdates = {{"s1:m0", "s1", -1, {{"k", "v"}}}};
       },
       "validate message metadata update 0: id, session, sequence, and metadata are required"},
  };
  for (const Case& c : cases) {
    // Rows checked where they were made fail the same way.
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? " (encoded ahead)" : ""));
      SessionImport in = FullImport("s1");
      c.spoil(in);
      // Encoded after the spoil, so the rows carry the bad values. The variable lives outside the
      // if because in.Encoded only points at it and the import reads it later.
      const EncodedRows rows = EncodeRows(in.Messages, in.Events);
      if (ahead) in.Encoded = &rows;
      auto st = sqlite::ImportSession(store(), in);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // Nothing ran: not even the full-text alignment that a chunk write needs first.
  EXPECT_EQ(Count(store(), "store_meta"), 0);
  EXPECT_EQ(Count(store(), "sessions"), 0);
}

// Rows encoded by another thread are stored byte for byte as the write
// would have encoded them; encoded for other rows (another count), they are
// not used.
TEST_F(StoreImportTest, RowsEncodedAheadAreStoredAsEncodedHere) {
  // The metadata mixes what an encoder could treat differently: characters to escape, the line
  // separator U+2028 and a byte that is not valid UTF-8. Any difference between the two encoding
  // paths would show in the stored text.
  auto rich = [](const std::string& id) {
    SessionImport in = FullImport(id);
    in.Messages[0].Metadata = {{"z", "<b> & \u2028"}, {"a", "bad \xff utf-8"}};
    in.Messages[1].Metadata = {{"source_message_id", "m-1"}};
    in.Events.push_back(MakeEvent(id, id + ":e1"));
    in.Events[0].At = base::Time::Unix(1767348000);
    in.Events[1].Metadata = {{"exit_code", "2"}};
    return in;
  };
  // Flattens a session's messages and events into one string that can be compared between
  // sessions. The session prefix is cut from the ids, so plain:m0 and ahead:m0 both read m0,
  // followed by seq, time and metadata.
  auto rows_of = [&](const std::string& id) {
    // The tail of the SQL replace() call, for example 'plain:', ''), shared by both queries.
    const std::string of = "'" + id + ":', '')";
    return QueryText(
               store(),
               "SELECT group_concat(r, '|') FROM (SELECT replace(id, " + of +
                   " || seq || created_at || metadata AS r FROM messages WHERE session_id = '" +
                   id + "' ORDER BY seq)") +
           QueryText(store(), "SELECT group_concat(r, '|') FROM (SELECT replace(id, " + of +
                                  " || at || metadata AS r FROM events WHERE session_id = '" + id +
                                  "' ORDER BY id)");
  };

  SessionImport plain = rich("plain");
  ASSERT_TRUE(sqlite::ImportSession(store(), plain));
  SessionImport ahead = rich("ahead");
  const EncodedRows encoded = EncodeRows(ahead.Messages, ahead.Events);
  ahead.Encoded = &encoded;
  ASSERT_TRUE(sqlite::ImportSession(store(), ahead));
  EXPECT_EQ(rows_of("ahead"), rows_of("plain"));
  // Equality alone would not show which form was stored; this pins the escaped one.
  EXPECT_NE(rows_of("plain").find(R"("z":"\u003cb\u003e \u0026)"), std::string::npos)
      << rows_of("plain");

  SessionImport stale = rich("stale");
  SessionImport other = rich("stale");
  // The marker metadata would appear in the stored rows if the mismatched encoding were used, so
  // the comparison with the plain session would fail.
  for (schema::Message& m : other.Messages) m.Metadata = {{"stale", "1"}};
  for (schema::Event& e : other.Events) e.Metadata = {{"stale", "1"}};
  // Makes both counts differ from the import being written: 3 messages against 2, and 1 event
  // against 2.
  other.Messages.push_back(MakeMessage("stale", 2, "more"));
  other.Events.pop_back();
  const EncodedRows mismatched = EncodeRows(other.Messages, other.Events);
  stale.Encoded = &mismatched;
  ASSERT_TRUE(sqlite::ImportSession(store(), stale));
  EXPECT_EQ(rows_of("stale"), rows_of("plain"));
}

// With RejectExisting an id that is already stored is a conflict instead of an update, and the
// error names the first table where one was found. Event ids are exempt.
TEST_F(StoreImportTest, RejectExistingNamesTheTable) {
  ASSERT_TRUE(sqlite::ImportSession(store(), FullImport("s1")));
  struct Case {
    const char* name;
    std::function<void(SessionImport&)> reuse;  // reuses one stored id in a new import
    std::string want;                           // "" when the import must succeed
  };
  // The case that succeeds has to stay last: it stores s2 and bumps the revision, and the checks
  // for the failing cases expect neither.
  const Case cases[] = {
      {"session", [](SessionImport& in) { in.Session = MakeSession("s1"); },
       "restore conflict: existing sessions row"},
      {"message of another session", [](SessionImport& in) { in.Messages[1].ID = "s1:m0"; },
       "restore conflict: existing messages row"},
      {"chunk", [](SessionImport& in) { in.Chunks[0].ID = "s1:c1"; },
       "restore conflict: existing chunks row"},
      {"finding", [](SessionImport& in) { in.RedactionFindings[0].ID = "s1:f0"; },
       "restore conflict: existing redaction_findings row"},
      {"event is not checked", [](SessionImport& in) { in.Events[0].ID = "s1:e0"; }, ""},
  };
  const int64_t revision = Revision(store());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionImport in = FullImport("s2");
    in.RejectExisting = true;
    c.reuse(in);
    // In the session case the messages still name s2, which would break their foreign key. The
    // expected error shows that the conflict check comes first.
    auto st = sqlite::ImportSession(store(), in);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM sessions WHERE id = 's2'"), 0);
    EXPECT_EQ(Revision(store()), revision);
  }
}

// Upserting a stored finding overwrites its status, time and metadata, so a status set in between,
// here "acked", is lost when the caller sends "detected".
TEST_F(StoreImportTest, FindingUpsertReplacesTheStatus) {
  schema::RedactionFinding f = MakeFinding("s1", "f1");
  SessionImport in = FullImport("s1");
  in.RedactionFindings = {f};
  ASSERT_TRUE(sqlite::ImportSession(store(), in));
  ExecOrDie(store(), "UPDATE redaction_findings SET status = 'acked' WHERE id = 'f1'");
  f.Status = "detected";
  // This is 10:00:00 exactly, while the import stamped the unset time as 10:00:00.5, so the
  // expected text proves that created_at is replaced too.
  f.CreatedAt = base::Time::Unix(1767348000);
  f.Metadata = {{"message_seq", "1"}};
  ASSERT_TRUE(sqlite::UpsertRedactionFindings(store(), {f}));
  EXPECT_EQ(QueryText(store(),
                      "SELECT status || ' ' || created_at || ' ' || metadata "
                      "FROM redaction_findings WHERE id = 'f1'"),
            R"(detected 2026-01-02T10:00:00.000000000Z {"message_seq":"1"})");

  struct Case {
    std::function<void(schema::RedactionFinding&)> spoil;
    std::string want;
  };
  const Case cases[] = {
      {[](auto& f) {
         f.Span = {-1, 3};
       },
       "validate redaction span: span bounds cannot be negative"},
      {[](auto& f) { f.ID.clear(); }, "redaction finding id is required"},
      {[](auto& f) { f.SessionID.clear(); }, "redaction finding session id is required"},
      {[](auto& f) { f.SessionID = "nobody"; },
       "upsert redaction finding: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    schema::RedactionFinding bad = MakeFinding("s1", "f2");
    c.spoil(bad);
    // The good finding before it is rolled back with it.
    auto st = sqlite::UpsertRedactionFindings(store(), {MakeFinding("s1", "f3"), bad});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // f3 is valid and comes first in the list, so its absence shows that the whole call is one
    // transaction.
    EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM redaction_findings WHERE id = 'f3'"), 0);
  }
}

// Cross-thread: a reader is not blocked while another connection holds the
// write lock, and a writer gets the busy error only after the timeout.
TEST_F(StoreImportTest, ReadersProceedDuringAWrite) {
  ASSERT_TRUE(sqlite::ImportSession(store(), FullImport("s1")));
  // Takes a connection of its own from the store's pool, so the statistics below have to be read
  // through a different one.
  auto writer = internal::StoreAccess::pool(store()).Acquire();
  ASSERT_TRUE(writer);
  // IMMEDIATE takes the write lock at once instead of at the first write.
  ASSERT_TRUE((*writer)->db().Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE((*writer)->db().Exec("DELETE FROM messages"));
  auto stats = store().DiagnosticsStats();
  ASSERT_TRUE(stats) << stats.error().message();
  // The delete is not committed, so other connections still see both messages.
  EXPECT_EQ(stats->Messages, 2);  // the state before the write
  // Ends the transaction before the lease does, so the connection does not return to the pool with
  // the lock held.
  ASSERT_TRUE((*writer)->db().Exec("ROLLBACK"));
}

// Writers from several threads and from a second handle on the same file
// (as another process would be) take turns through the busy timeout.
TEST_F(StoreImportTest, ConcurrentWritersAllSucceed) {
  auto other = testing::OpenOrDie(dir_.path() + "/strovia.db");
  ASSERT_TRUE(other);
  constexpr int kThreads = 4;
  constexpr int kSessions = 5;
  // Each thread writes only its own slot and the test reads them after join, so plain strings are
  // enough.
  std::vector<std::string> errors(kThreads);
  // Polled while the threads run, hence atomic. The value 0 means that the thread has not stored
  // its id yet.
  std::vector<std::atomic<pid_t>> tids(kThreads);
  std::vector<std::atomic<bool>> done(kThreads);
  std::vector<std::thread> threads;
  // A raw writer holds the lock in the middle of it all, until every writer
  // has been seen waiting for it: the first of each store in SQLite's busy
  // handler, the others behind it in the store's queue of writers.
  auto db = sql::Connection::Open(dir_.path() + "/strovia.db", {.busy_timeout_ms = 5000});
  ASSERT_TRUE(db);
  // Taken before any thread starts, so no import can finish until the COMMIT below.
  ASSERT_TRUE(db->Exec("BEGIN IMMEDIATE"));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tids[t] = ::gettid();
      // Even threads use the first store and odd ones the second, which gives each store kThreads
      // / 2 = 2 writers.
      Store& target = t % 2 == 0 ? store() : *other;
      // Stops at the first failure, so the error kept is the one that mattered.
      for (int i = 0; i < kSessions && errors[t].empty(); ++i) {
        // Ids run from t0s0 to t3s4, all distinct, so the threads compete for the lock and not for
        // the same rows.
        auto st = sqlite::ImportSession(target, FullImport(fmt::format("t{}s{}", t, i)));
        if (!st) errors[t] = st.error().message();
      }
      done[t] = true;
    });
  }
  // EXPECT rather than ASSERT: a return from here would destroy threads that are still joinable,
  // which terminates the process. After a timeout the lock is still released and the threads
  // joined.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    int sleeping = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (tids[t] != 0 && testsupport::Sleeping(tids[t])) ++sleeping;
    }
    // One writer per store sleeps in the busy handler, which makes at least 2 sleepers. Each queue
    // counts 2, so the writer at its front is included.
    return sleeping >= 2 && sqlite::testing::QueuedWriters(store()) == kThreads / 2 &&
           sqlite::testing::QueuedWriters(*other) == kThreads / 2;
  }));
  // Has to come before the joins, since the threads wait for the lock this connection holds.
  EXPECT_TRUE(db->Exec("COMMIT"));
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(Count(store(), "sessions"), kThreads * kSessions);
  // 4 threads with 5 sessions each must give exactly 20. A lower number would mean that two
  // writers read the same old revision and one bump was lost.
  EXPECT_EQ(Revision(store()), kThreads * kSessions);
  // Both handles write to the same full-text table, so this checks that each chunk and its text
  // row still share a rowid when the writes interleave.
  EXPECT_EQ(QueryInt(store(),
                     "SELECT COUNT(*) FROM chunks c JOIN chunks_fts f ON f.rowid = c.rowid "
                     "AND f.chunk_id = c.id"),
            Count(store(), "chunks"));
  EXPECT_EQ(Count(store(), "chunks_fts"), Count(store(), "chunks"));
  EXPECT_EQ(testing::FTSIndexProblem(store()), "");
}

}  // namespace
}  // namespace strovia::sqlite
