// The database, snapshot and failure-bundle routes of ImportFile, read back
// from the archive.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "core/agents/agents.h"
#include "core/base/sql/sql.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/importer/routes_testing.h"
#include "core/parsers/conductor/conductor.h"
#include "core/parsers/hermes/hermes.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/t3code/t3code.h"
#include "core/store/sqlite/committer_testing.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/embeddings.h"

namespace strovia::importer {
namespace {

using testing::ExecSQL;
using testing::OpenStore;
using testing::ReadSession;
using testing::TempDir;
using testing::WriteText;

// Runs one import with an account hint of "local" and gives back the whole result, so each test
// decides whether to assert success or failure. The options callback runs last and can therefore
// replace any preset: the Hermes progress test turns the hint into "work" this way.
base::Result<ImportResult> Import(sqlite::Store& store, const std::string& type,
                                  const std::string& path,
                                  const std::function<void(ImportOptions&)>& more = {}) {
  ImportOptions o;
  o.SourceType = type;
  o.Path = path;
  o.AccountHint = "local";
  // An empty std::function tests false, so the default argument leaves the presets as they are.
  if (more) more(o);
  return ImportFile(base::Context::Background(), &store, std::move(o));
}

// A failed read becomes -1, which none of the literal revisions in these tests equals. The tests
// use the number as a count of session writes: importing a new database of three sessions takes it
// from 0 to 3.
int64_t Revision(sqlite::Store& store) { return store.SessionRevision().value_or(-1); }

// The order of the messages is kept, so comparing two of these lists checks sequence as well as
// wording.
std::vector<std::string> Texts(const std::vector<schema::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.Text);
  return out;
}

// Every session the walker of `type` yields from `db`.
std::vector<parsers::ParsedSession> WalkWith(const std::string& type, const std::string& db) {
  // The walker hands over its sessions one at a time; moving each into the list and answering Ok
  // lets the walk go on to the next. The type must be a registered one, since the result of the
  // lookup is dereferenced directly.
  std::vector<parsers::ParsedSession> out;
  auto keep = [&](parsers::ParsedSession p) {
    out.push_back(std::move(p));
    return base::Ok();
  };
  // A failed walk is recorded with EXPECT because the ASSERT macros return without a value and so
  // cannot be used in a function that returns one. The sessions gathered before the failure are
  // still returned, which is why callers that loop over them also compare counts or assert that
  // the list is not empty.
  base::Status s = agents::Find(type)->Database->Walk(db, db, keep, {});
  EXPECT_TRUE(s) << s.error().message();
  return out;
}

// One supported database type: the source type to import it as, the file name to give it, and the
// SQL that creates and fills it.
struct DatabaseKind {
  std::string type, file, sql;

  // The kind's database made in `dir`; blank, the test failed, when it
  // could not be.
  std::string MakeIn(const TempDir& dir) const {
    // The macro here marks the test failed but does not stop it, so a caller has to assert that
    // the returned path is not blank before importing it.
    const std::string path = dir.File(file);
    auto made = ExecSQL(path, sql);
    EXPECT_TRUE(made) << made.error().message();
    return made ? path : "";
  }
};

// The argument of the OpenCode script is its number of sessions, with ids counting up from
// ses_00000; two are enough to show that more than one is handled. The other scripts are fixed.
std::vector<DatabaseKind> Kinds() {
  return {{"opencode", "opencode.db", testing::OpenCodeDatabaseSQL(2)},
          {"t3_code", "state.sqlite", testing::kT3CodeSQL},
          {"conductor", "conductor.db", testing::kConductorSQL},
          {"hermes", "state.db", testing::kHermesSQL}};
}

// Each database kind is walked into the archive, and each session's
// snapshot replayed into a second archive gives the same stored session.
TEST(DatabaseRouteTest, EachKindWalksAndItsSnapshotsReplay) {
  for (const DatabaseKind& kind : Kinds()) {
    SCOPED_TRACE(kind.type);
    TempDir dir;
    const std::string db = kind.MakeIn(dir);
    ASSERT_FALSE(db.empty());
    auto store = OpenStore(dir.File("strovia.db"));
    auto r = Import(*store, kind.type, db);
    ASSERT_TRUE(r) << r.error().message();
    // A separate run of the walker supplies what the import is measured against: how many sessions
    // there should be, their ids, and the snapshots to replay below.
    const auto walked = WalkWith(kind.type, db);
    ASSERT_FALSE(walked.empty());
    EXPECT_EQ(r->Sessions, static_cast<int64_t>(walked.size()));
    // An import of a whole database names no single session, whereas the replay of one snapshot
    // further down reports the id of its session.
    EXPECT_EQ(r->SessionID, "");
    EXPECT_EQ(r->SourceType, kind.type);
    EXPECT_EQ(r->ParserVersion, ParserVersionForPath(kind.type, db));
    EXPECT_TRUE(r->Replace);

    // The snapshots of one database are replayed into the same second archive, one import each, so
    // that archive ends up with the same sessions as the walked one and they can be matched by id.
    auto replayed = OpenStore(dir.File("replayed.db"));
    for (size_t i = 0; i < walked.size(); ++i) {
      const parsers::ParsedSession& p = walked[i];
      // This must stop the test when there is no snapshot, because its data is dereferenced two
      // lines below.
      ASSERT_TRUE(p.SourceSnapshot);
      const std::string snap = dir.File(fmt::format("snap-{}.json", i));
      WriteText(snap, p.SourceSnapshot->Data);
      auto one = Import(*replayed, kind.type, snap);
      ASSERT_TRUE(one) << one.error().message();
      EXPECT_EQ(one->Sessions, 1);
      EXPECT_EQ(one->SessionID, p.Session.ID);
      auto from_db = ReadSession(*store, p.Session.ID);
      auto from_snap = ReadSession(*replayed, p.Session.ID);
      // Messages are compared by text and order, events by their number alone, so a changed event
      // of the same count would not show here.
      EXPECT_EQ(Texts(from_snap.Messages), Texts(from_db.Messages));
      EXPECT_EQ(from_snap.Events.size(), from_db.Events.size());
      EXPECT_EQ(from_snap.Session.Title, from_db.Session.Title);
    }
  }
}

TEST(DatabaseRouteTest, ResultSumsTheSessionsOfOneDatabase) {
  TempDir dir;
  const std::string db = dir.File("opencode.db");
  ASSERT_TRUE(ExecSQL(db, testing::OpenCodeDatabaseSQL(3)));
  auto store = OpenStore(dir.File("strovia.db"));
  // Counted through a reference from the callback; the counter outlives the import, which is over
  // when Import returns.
  int progress_calls = 0;
  auto r = Import(*store, "opencode", db, [&](ImportOptions& o) {
    o.Progress = [&](int64_t, int64_t) { ++progress_calls; };
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(progress_calls, 0);  // only the Hermes walk reports progress

  // The expected totals are added up from what the archive holds after the import, not from the
  // parser's output, so the result is held to what was really stored. The walk serves to list the
  // session ids.
  int64_t messages = 0, events = 0, chunks = 0;
  for (const auto& p : WalkWith("opencode", db)) {
    auto v = ReadSession(*store, p.Session.ID);
    EXPECT_EQ(v.Session.Metadata["parser_version"], "opencode-sqlite-v1");
    messages += static_cast<int64_t>(v.Messages.size());
    events += static_cast<int64_t>(v.Events.size());
    chunks += static_cast<int64_t>(v.Chunks.size());
  }
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(r->Sessions, 3);
  EXPECT_EQ(r->Messages, messages);
  EXPECT_EQ(r->Events, events);
  EXPECT_EQ(r->Chunks, chunks);
  // Without this the sums could agree at zero and prove nothing about events.
  EXPECT_GT(events, 0);
  // For a database the parse offset is the size of the file in bytes, and no prefix hash goes with
  // it.
  EXPECT_EQ(r->ParseOffset, st.st_size);
  EXPECT_EQ(r->PrefixHash, "");
  EXPECT_GT(r->Timings.Parse, 0);
  // Each of the three sessions adds one to the revision.
  EXPECT_EQ(Revision(*store), 3);
}

TEST(DatabaseRouteTest, HermesWalkReportsProgress) {
  TempDir dir;
  const std::string db = dir.File("state.db");
  ASSERT_TRUE(ExecSQL(db, testing::kHermesSQL));
  auto store = OpenStore(dir.File("strovia.db"));
  std::vector<std::pair<int64_t, int64_t>> progress;
  // The source type is given here as "hermes-agent", not the "hermes" of the table above, so the
  // test also covers that spelling.
  auto r = Import(*store, "hermes-agent", db, [&](ImportOptions& o) {
    // A hint other than the helper's "local" shows that the value stored comes from these options.
    o.AccountHint = "work";
    o.Progress = [&](int64_t done, int64_t total) { progress.emplace_back(done, total); };
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Sessions, 2);
  // Two sessions give three calls: one with nothing done yet, then one as the count reaches 1 and
  // one as it reaches 2, with the total known from the start.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {1, 2}, {2, 2}}));
  // The Hermes walk is given no account hint; the import's fills it in.
  auto sessions = store->ListSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  for (const auto& s : *sessions) EXPECT_EQ(s.AccountHint, "work");
}

// The archive as a re-import would leave it: ids, texts and chunk ids.
std::vector<std::string> Contents(sqlite::Store& store) {
  std::vector<std::string> out;
  for (const auto& s : store.ListSessions().value_or(std::vector<schema::Session>{})) {
    auto v = ReadSession(store, s.ID);
    // One line for the session with its counts and update time, followed by lines for its
    // messages, events and chunks in stored order. Title and metadata are not part of it, so a
    // test that cares about those has to compare them separately.
    out.push_back(fmt::format("{} {} {} {}", s.ID, s.MessageCount, s.EventCount,
                              v.Session.UpdatedAt.UnixNanoseconds()));
    for (const auto& m : v.Messages) out.push_back(m.ID + " " + m.Text);
    for (const auto& e : v.Events) out.push_back(e.ID + " " + e.Risk + " " + e.Command);
    for (const auto& c : v.Chunks) out.push_back(c.ID + " " + c.Text);
  }
  return out;
}

TEST(DatabaseRouteTest, ReimportRewritesOnlyTheChangedSession) {
  TempDir dir;
  const std::string db = dir.File("opencode.db");
  ASSERT_TRUE(ExecSQL(db, testing::OpenCodeDatabaseSQL(4)));
  auto store = OpenStore(dir.File("strovia.db"));
  auto first = Import(*store, "opencode", db);
  ASSERT_TRUE(first) << first.error().message();
  // Four sessions in a new archive, four revisions; the later checks count from here.
  ASSERT_EQ(Revision(*store), 4);

  // Unchanged: nothing is written, and the result is the one a rewrite gives.
  auto again = Import(*store, "opencode", db);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Revision(*store), 4);
  EXPECT_EQ(again->Sessions, first->Sessions);
  EXPECT_EQ(again->Messages, first->Messages);
  EXPECT_EQ(again->Events, first->Events);
  EXPECT_EQ(again->Chunks, first->Chunks);
  EXPECT_EQ(again->ParseOffset, first->ParseOffset);

  // The added message is dated 200000 after the base time so that it sorts last in its session,
  // where the check on the final message looks for it.
  ASSERT_TRUE(ExecSQL(
      db, testing::OpenCodeMessageSQL("ses_00002", "ses_00002-m3", testing::kOpenCodeT0 + 200000,
                                      "user", "one more question about tokens")));
  auto changed = Import(*store, "opencode", db);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(Revision(*store), 5);  // one session transaction
  // The total covers the three sessions that were passed over as well as the rewritten one, so one
  // added message raises it by exactly one.
  EXPECT_EQ(changed->Messages, first->Messages + 1);
  auto v = ReadSession(*store, "opencode:ses_00002");
  ASSERT_FALSE(v.Messages.empty());
  EXPECT_EQ(v.Messages.back().Text, "one more question about tokens");

  // What the skip left is what rewriting everything would have stored.
  auto fresh = OpenStore(dir.File("fresh.db"));
  // The comparison archive is filled from the database as it now stands, including the added
  // message, and has no earlier import to skip against.
  ASSERT_TRUE(Import(*fresh, "opencode", db));
  EXPECT_EQ(Contents(*store), Contents(*fresh));
}

// A session passed over as unchanged must still be one a full rewrite would
// leave: a change to its stored rows, to the import's settings or to its
// preserved snapshot makes the next walk write it again.
TEST(DatabaseRouteTest, ASessionTouchedSinceItsImportIsWrittenAgain) {
  // The second of the two sessions in the database; the edits to stored rows below touch this one
  // and leave ses_00000 alone, hence an expected count of 1 for them.
  const std::string kID = "opencode:ses_00001";
  // A case changes either the archive, through touch, or the settings of the next import, through
  // second_options. The last field is the number of sessions that import should write: a changed
  // setting concerns both sessions and gives 2, an edit to one session gives 1.
  struct Case {
    const char* name;
    std::function<void(sqlite::Store&, const std::string& blobs)> touch;
    std::function<void(ImportOptions&)> second_options;
    int64_t rewritten;
  };
  const Case cases[] = {
      {"title edited in the archive",
       [&](sqlite::Store& s, const std::string&) {
         // A failed ASSERT inside one of these lambdas returns from the lambda alone; the test
         // body carries on with its later checks.
         ASSERT_TRUE(s.UpdateSessionTitles({{kID, "Edited"}}));
       },
       nullptr, 1},
      {"chunk rewritten in the archive",
       [&](sqlite::Store& s, const std::string&) {
         auto chunks = sqlite::ListChunks(s, kID, 10).value();
         ASSERT_FALSE(chunks.empty());
         chunks[0].Text = "something else";
         // Changing the text of a single chunk is enough to have its whole session written again.
         ASSERT_TRUE(sqlite::UpsertChunks(s, {chunks[0]}));
       },
       nullptr, 1},
      {"another import setting", nullptr, [](ImportOptions& o) { o.Metadata["team"] = "core"; }, 2},
      {"preserved snapshot deleted",
       [&](sqlite::Store& s, const std::string&) {
         const auto artifacts = sqlite::ListArtifacts(s, kID).value();
         ASSERT_FALSE(artifacts.empty());
         // The files go but the artifact rows that point to them stay, so the rows by themselves
         // cannot show that anything is gone.
         for (const auto& a : artifacts) ASSERT_EQ(::unlink(a.LocalPath.c_str()), 0);
       },
       // The blob is put back; the rows already equal what a write stores.
       nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.File("opencode.db");
    ASSERT_TRUE(ExecSQL(db, testing::OpenCodeDatabaseSQL(2)));
    auto preserve = [&](ImportOptions& o) { o.BlobDir = dir.File("blobs"); };
    auto store = OpenStore(dir.File("strovia.db"));
    ASSERT_TRUE(Import(*store, "opencode", db, preserve));
    // Recorded as complete: an unchanged walk writes nothing.
    ASSERT_TRUE(Import(*store, "opencode", db, preserve));
    // Two sessions were written by the first import and none by the second. This baseline matters:
    // if unchanged sessions were being rewritten anyway, the counts below would say nothing about
    // the touch.
    ASSERT_EQ(Revision(*store), 2);

    // The settings case has no touch, and its null function is skipped here.
    if (c.touch) c.touch(*store, dir.File("blobs"));
    // Read after the touch, so that a revision added by the edit itself is not counted as a
    // rewrite by the import.
    const int64_t before = Revision(*store);
    // Preservation stays on for the second import. Turning it off would change the content hash
    // and rewrite both sessions, hiding the effect of the case under test.
    auto second = [&](ImportOptions& o) {
      preserve(o);
      if (c.second_options) c.second_options(o);
    };
    auto again = Import(*store, "opencode", db, second);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(Revision(*store) - before, c.rewritten);
    EXPECT_EQ(again->Sessions, 2);
    // Artifacts of passed-over sessions are counted too: the total is 2 whether the import wrote
    // no session, one or both.
    EXPECT_EQ(again->Artifacts, 2);

    auto fresh = OpenStore(dir.File("fresh.db"));
    // Uses the same settings as the import before it, since in the settings case a fresh archive
    // built with the first options would have different metadata.
    ASSERT_TRUE(Import(*fresh, "opencode", db, second));
    EXPECT_EQ(Contents(*store), Contents(*fresh));
    // Title and metadata are not among the lines compared above. For the first case this is the
    // check that the import replaced "Edited" with the title from the database.
    EXPECT_EQ(store->GetSession(kID).value().Title, "Task 1");
    EXPECT_EQ(store->GetSession(kID).value().Metadata, fresh->GetSession(kID).value().Metadata);
    const auto artifacts = sqlite::ListArtifacts(*store, kID).value();
    for (const auto& a : artifacts) {
      struct stat st;
      EXPECT_EQ(::stat(a.LocalPath.c_str(), &st), 0) << a.LocalPath;
    }
  }
}

// OpenCode's session table has no key: of two rows with one id the later
// one is what every import leaves, whatever an earlier import recorded.
TEST(DatabaseRouteTest, TwoRowsOfOneSessionIdLeaveTheLaterOne) {
  TempDir dir;
  const std::string db = dir.File("opencode.db");
  // The generated script already holds ses_00000; the extra row repeats that id with a different
  // title and a creation time one later.
  ASSERT_TRUE(
      ExecSQL(db, testing::OpenCodeDatabaseSQL(1) +
                      "INSERT INTO session (id, directory, title, time_created, time_updated) "
                      "VALUES ('ses_00000', '/src/app0', 'Second row', " +
                      std::to_string(testing::kOpenCodeT0 + 1) + ", " +
                      std::to_string(testing::kOpenCodeT0 + 1) + ");\n"));
  auto store = OpenStore(dir.File("strovia.db"));
  // The first pass meets an empty archive, the second one that already has a record of this
  // session. Both must end with the later row, so the earlier row may not win by looking changed
  // or unchanged against that record.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto r = Import(*store, "opencode", db);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(store->GetSession("opencode:ses_00000").value().Title, "Second row");
  }
}

TEST(DatabaseRouteTest, PreservedSnapshotsAreKeptAcrossUnchangedReimports) {
  TempDir dir;
  const std::string db = dir.File("opencode.db");
  ASSERT_TRUE(ExecSQL(db, testing::OpenCodeDatabaseSQL(2)));
  auto store = OpenStore(dir.File("strovia.db"));
  // Setting a blob directory is what turns preservation on; each of the two sessions then yields
  // one artifact.
  auto preserve = [&](ImportOptions& o) { o.BlobDir = dir.File("blobs"); };
  auto first = Import(*store, "opencode", db, preserve);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Artifacts, 2);
  auto again = Import(*store, "opencode", db, preserve);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Artifacts, 2);
  // Still the two writes of the first import, although the second one reported its artifacts
  // again.
  EXPECT_EQ(Revision(*store), 2);

  // Without preservation the session's content hash would be the parser's
  // (empty): that differs from the stored one, so the session is rewritten.
  auto plain = Import(*store, "opencode", db);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Artifacts, 0);
  // Both sessions are rewritten, taking the revision from 2 to 4.
  EXPECT_EQ(Revision(*store), 4);
  EXPECT_EQ(store->GetSession("opencode:ses_00000").value().ContentHash, "");
}

// Counts its calls; fails every call from `fail_from` on. Given the
// archive's path, it also counts the calls made while another writer holds
// its write lock.
class CountingEmbedder : public Embedder {
 public:
  // Calls are numbered from 1: a limit of 2 lets the first succeed and fails the second and later
  // ones, while 1000 is far more than these tests reach. A blank archive path turns the lock probe
  // off.
  explicit CountingEmbedder(int fail_from, std::string archive = "")
      : fail_from_(fail_from), archive_(std::move(archive)) {}
  int64_t Dimensions() const override { return 2; }
  // The tests look up stored embeddings under this version string, so the two have to match.
  std::string Version() const override { return "test-v1"; }
  base::Result<std::vector<Embedding>> EmbedTexts(
      const base::Context&, const std::vector<std::string>& texts) const override {
    // The probe tries to take the write lock on a connection of its own. BEGIN IMMEDIATE asks for
    // the lock at once, and a busy timeout of 0 makes it fail immediately when another connection
    // holds it. A probe that gets the lock rolls back, so the import can take it afterwards.
    // Failing to open the archive counts as locked too, so a broken probe cannot pass unnoticed.
    if (!archive_.empty()) {
      auto conn = sql::Connection::Open(archive_);
      if (!conn || !conn->Exec("PRAGMA busy_timeout = 0") || !conn->Exec("BEGIN IMMEDIATE")) {
        ++under_lock_;
      } else {
        (void)conn->Exec("ROLLBACK");
      }
    }
    // The call is counted before the limit is checked, so failed calls are part of the total.
    if (++calls_ >= fail_from_) return base::Fail(base::NewError("embedder down"));
    std::vector<Embedding> out;
    // Each text gets the same vector, with as many values as Dimensions reports; the tests look at
    // whether an embedding exists, not at its numbers.
    for (const auto& t : texts) out.push_back({t, {1.0f, 0.5f}});
    return out;
  }
  int calls() const { return calls_; }
  int under_lock() const { return under_lock_; }

 private:
  int fail_from_;
  std::string archive_;
  // The counters are mutable because the embedding method is const, and atomic so that calls from
  // several threads would still be counted correctly.
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> under_lock_{0};
};

// Every kind of database, walked or replayed from its failure bundle, is
// embedded before the archive's write lock is taken: a slow embedder keeps
// no other writer waiting.
TEST(DatabaseRouteTest, EveryKindIsEmbeddedBeforeTheLock) {
  struct Case {
    DatabaseKind kind;
    std::function<base::Result<std::string>(const std::string&)> bundle;  // unset: the walk
  };
  // Six cases in all: the walks of the four kinds, then the bundles of t3_code and opencode.
  std::vector<Case> cases;
  for (const DatabaseKind& kind : Kinds()) cases.push_back({kind, {}});
  for (const DatabaseKind& kind : Kinds()) {
    if (kind.type == "t3_code") cases.push_back({kind, parsers::t3code::BuildFailureBundle});
    if (kind.type == "opencode") cases.push_back({kind, parsers::opencode::BuildFailureBundle});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.type + (c.bundle ? " bundle" : " walk"));
    TempDir dir;
    std::string path = c.kind.MakeIn(dir);
    ASSERT_FALSE(path.empty());
    if (c.bundle) {
      auto bundle = c.bundle(path);
      ASSERT_TRUE(bundle) << bundle.error().message();
      // From here on the path means the bundle; the database was needed just to build it.
      path = dir.File("bundle.json");
      WriteText(path, *bundle);
    }
    const std::string archive = dir.File("strovia.db");
    auto store = OpenStore(archive);
    // The embedder probes the very file the store writes to, and its limit is high enough that no
    // call fails.
    auto embedder = std::make_shared<CountingEmbedder>(1000, archive);
    auto r = Import(*store, c.kind.type, path, [&](ImportOptions& o) { o.Embedder = embedder; });
    ASSERT_TRUE(r) << r.error().message();
    // Needed for the next check to mean anything: with no calls at all, none would have been made
    // under the lock either.
    EXPECT_GT(embedder->calls(), 0);
    EXPECT_EQ(embedder->under_lock(), 0);
    int64_t chunks = 0;
    const auto sessions = store->ListSessions();
    ASSERT_TRUE(sessions) << sessions.error().message();
    ASSERT_FALSE(sessions->empty());
    for (const schema::Session& s : *sessions) {
      for (const auto& chunk : ReadSession(*store, s.ID).Chunks) {
        ++chunks;
        EXPECT_TRUE(sqlite::GetChunkEmbedding(*store, chunk.ID, "test-v1")) << chunk.ID;
      }
    }
    // The chunks found with an embedding add up to the number the import reported, so none is
    // missing from the loop above.
    EXPECT_EQ(chunks, r->Chunks);
  }
}

// No session of any kind of database route is prepared while the archive's
// write lock is held: the walk, the replay of a failure bundle and of each
// session's source snapshot hand their sessions to the committer, which
// prepares them (read, united, compared, cut) before it takes the lock.
TEST(DatabaseRouteTest, EveryKindIsPreparedBeforeTheLock) {
  for (const DatabaseKind& kind : Kinds()) {
    SCOPED_TRACE(kind.type);
    TempDir dir;
    const std::string db = kind.MakeIn(dir);
    ASSERT_FALSE(db.empty());
    // Grows into a list of the files to import for this kind. For opencode with its two sessions
    // that is four: the database, its bundle and two snapshots.
    std::vector<std::string> paths = {db};
    if (kind.type == "t3_code" || kind.type == "opencode") {
      auto bundle = kind.type == "t3_code" ? parsers::t3code::BuildFailureBundle(db)
                                           : parsers::opencode::BuildFailureBundle(db);
      ASSERT_TRUE(bundle) << bundle.error().message();
      paths.push_back(dir.File("bundle.json"));
      WriteText(paths.back(), *bundle);
    }
    const auto walked = WalkWith(kind.type, db);
    for (size_t i = 0; i < walked.size(); ++i) {
      ASSERT_TRUE(walked[i].SourceSnapshot);
      paths.push_back(dir.File(fmt::format("snap-{}.json", i)));
      WriteText(paths.back(), walked[i].SourceSnapshot->Data);
    }
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      // Each file gets an empty archive; in a shared one, sessions stored from the database would
      // already be there when the bundle or a snapshot came to be imported.
      TempDir fresh;
      const std::string archive = fresh.File("strovia.db");
      auto store = OpenStore(archive);
      // The watch has to exist before the import starts, as it records the sessions prepared while
      // it is in place.
      sqlite::testing::PrepareWatch watch(archive);
      auto r = Import(*store, kind.type, path);
      ASSERT_TRUE(r) << r.error().message();
      // An empty list of sessions under the lock proves something only if sessions were prepared
      // and seen by the watch.
      EXPECT_FALSE(watch.Prepared().empty());
      // Comparing with an empty list, not just testing for emptiness, makes a failure print the
      // entries that were found.
      EXPECT_EQ(watch.UnderLock(), std::vector<std::string>{});
    }
  }
}

// A database is one import: a write that fails part-way through the walk
// leaves none of its sessions, and the next import writes them all.
TEST(DatabaseRouteTest, AFailedWriteLeavesNothingAndTheNextImportWritesItAll) {
  TempDir dir;
  const std::string db = dir.File("opencode.db");
  ASSERT_TRUE(ExecSQL(db, testing::OpenCodeDatabaseSQL(3)));
  auto store = OpenStore(dir.File("strovia.db"));

  // The second session's embeddings fail after its session rows.
  auto failing = std::make_shared<CountingEmbedder>(2);
  auto r = Import(*store, "opencode", db, [&](ImportOptions& o) { o.Embedder = failing; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "embed chunks: embedder down");
  // The first session had been embedded without trouble, yet it is gone too: the walk is undone as
  // a whole.
  EXPECT_EQ(Revision(*store), 0);
  EXPECT_TRUE(store->ListSessions().value().empty());

  auto working = std::make_shared<CountingEmbedder>(1000);
  auto done = Import(*store, "opencode", db, [&](ImportOptions& o) { o.Embedder = working; });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Sessions, 3);
  EXPECT_EQ(Revision(*store), 3);
  // Three calls, not two: the first session is embedded again, because nothing of the failed
  // import was kept.
  EXPECT_EQ(working->calls(), 3);
  for (const auto& c : ReadSession(*store, "opencode:ses_00001").Chunks) {
    EXPECT_TRUE(sqlite::GetChunkEmbedding(*store, c.ID, "test-v1")) << c.ID;
  }

  // Complete now: nothing is written again.
  auto again = Import(*store, "opencode", db, [&](ImportOptions& o) { o.Embedder = working; });
  ASSERT_TRUE(again);
  EXPECT_EQ(Revision(*store), 3);
}

TEST(BundleRouteTest, EachDatabaseBundleImportsItsSessions) {
  struct Case {
    std::string type, file, sql;
    // Takes the path of a database and returns the text of its failure bundle, or an error.
    std::function<base::Result<std::string>(const std::string&)> build;
  } cases[] = {
      {"t3_code", "state.sqlite", testing::kT3CodeSQL, parsers::t3code::BuildFailureBundle},
      {"opencode", "opencode.db", testing::OpenCodeDatabaseSQL(2),
       parsers::opencode::BuildFailureBundle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TempDir dir;
    const std::string db = dir.File(c.file);
    {
      auto made = ExecSQL(db, c.sql);
      ASSERT_TRUE(made) << made.error().message();
    }
    auto bundle = c.build(db);
    ASSERT_TRUE(bundle) << bundle.error().message();
    const std::string path = dir.File("bundle.json");
    WriteText(path, *bundle);
    auto store = OpenStore(dir.File("strovia.db"));
    auto r = Import(*store, c.type, path);
    ASSERT_TRUE(r) << r.error().message();
    // The expected sessions come from the original database, so the bundle is checked against its
    // source and not against itself.
    const auto walked = WalkWith(c.type, db);
    EXPECT_EQ(r->Sessions, static_cast<int64_t>(walked.size()));
    EXPECT_EQ(r->SessionID, "");
    EXPECT_TRUE(r->Replace);
    for (const auto& p : walked) {
      auto v = ReadSession(*store, p.Session.ID);
      EXPECT_EQ(Texts(v.Messages), Texts(p.Messages));
      // A session restored from a bundle carries the parser version that the database itself would
      // give, not one of its own.
      EXPECT_EQ(v.Session.Metadata["parser_version"], ParserVersionForPath(c.type, db));
    }
  }
}

TEST(BundleRouteTest, ABrokenBundleEndsTheImport) {
  TempDir dir;
  auto store = OpenStore(dir.File("strovia.db"));
  const std::string path = dir.File("bundle.json");
  // The text is valid JSON and names its format, but its data cannot be read. The import has to
  // report it as malformed and leave the archive at revision 0.
  WriteText(path, R"({"format":"strovia_opencode_failure_bundle_v1","database":{"data":"!!"}})");
  auto r = Import(*store, "opencode", path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(parsers::IsMalformed(r.error())) << r.error().message();
  EXPECT_EQ(Revision(*store), 0);
}

// ---- OpenCode's older split-JSON storage ----

// The legacy session "s1" of project "p1", with a message; returns its
// session-info path.
std::string WriteLegacySession(const TempDir& dir) {
  // The three files are linked by their directories: messages lie under the session's id, s1, and
  // parts under the message's id, m1. The text "legacy hello" is in the part file, so an import
  // given just the session file must follow both steps to find it.
  WriteText(dir.File("storage/session/p1/s1.json"),
            R"({"id":"s1","title":"Legacy","time":{"created":1700000000,"updated":1700000500}})");
  WriteText(dir.File("storage/message/s1/m1.json"),
            R"({"id":"m1","role":"user","time":{"created":1700000100}})");
  WriteText(dir.File("storage/part/m1/a.json"), R"({"type":"text","text":"legacy hello"})");
  return dir.File("storage/session/p1/s1.json");
}

// An OpenCode database holding session "s1" with `messages` messages.
std::string WriteDatabaseCopy(const TempDir& dir, int messages) {
  // The session id is the same as in the legacy files, so both copies end up as opencode:s1 in the
  // archive. The differing text tells which copy was stored.
  const std::string db = dir.File("opencode.db");
  std::string sql =
      std::string(testing::kOpenCodeSchema) +
      "INSERT INTO session (id, title, time_created) VALUES ('s1', 'From db', 1700000000000);\n";
  // Zero messages leaves a session row with nothing in it. Otherwise the times rise by one from
  // message to message, which fixes their order.
  for (int i = 0; i < messages; ++i) {
    sql += testing::OpenCodeMessageSQL("s1", fmt::format("d{}", i), 1700000100000 + i, "user",
                                       "from the db");
  }
  EXPECT_TRUE(ExecSQL(db, sql));
  return db;
}

TEST(LegacyRouteTest, SessionFileImportsWithItsWindowHash) {
  TempDir dir;
  const std::string path = WriteLegacySession(dir);
  auto store = OpenStore(dir.File("strovia.db"));
  auto r = Import(*store, "opencode", path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Sessions, 1);
  EXPECT_EQ(r->SessionID, "opencode:s1");
  EXPECT_EQ(r->ParserVersion, "opencode-legacy-json-v1");
  // A raw session file is hashed up to its parse offset. The prefix of the hash is checked here,
  // not its value.
  EXPECT_TRUE(r->PrefixHash.starts_with("sha256w:")) << r->PrefixHash;
  EXPECT_EQ(Texts(ReadSession(*store, "opencode:s1").Messages),
            std::vector<std::string>{"legacy hello"});
}

TEST(LegacyRouteTest, SessionCapturedFromTheDatabaseIsNotOverwritten) {
  // What protects the database copy is having messages: with one message the legacy file is passed
  // over, with none the legacy file replaces it.
  struct Case {
    std::string name;
    int db_messages;
    bool skipped;
  } cases[] = {{"database copy with messages", 1, true}, {"empty database copy", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string legacy = WriteLegacySession(dir);
    auto store = OpenStore(dir.File("strovia.db"));
    ASSERT_TRUE(Import(*store, "opencode", WriteDatabaseCopy(dir, c.db_messages)));
    // Taken once the database copy is stored, so a difference afterwards comes from the legacy
    // import.
    const int64_t revision = Revision(*store);

    auto r = Import(*store, "opencode", legacy);
    ASSERT_TRUE(r) << r.error().message();
    // The id is reported even when the session was passed over, and the import counts as a
    // success; the session count of 0 is what tells a caller that nothing was written.
    EXPECT_EQ(r->SessionID, "opencode:s1");
    EXPECT_EQ(r->Sessions, c.skipped ? 0 : 1);
    EXPECT_EQ(Revision(*store), c.skipped ? revision : revision + 1);
    const auto stored = ReadSession(*store, "opencode:s1");
    EXPECT_EQ(Texts(stored.Messages), c.skipped ? std::vector<std::string>{"from the db"}
                                                : std::vector<std::string>{"legacy hello"});
    if (c.skipped) {
      // A skipped file reports no messages and a blank hash, though the file was read and does
      // hold a message.
      EXPECT_EQ(r->Messages, 0);
      EXPECT_EQ(r->PrefixHash, "");
    }
  }
}

TEST(LegacyRouteTest, SnapshotAndBundleReplayThroughTheSkipCheck) {
  TempDir dir;
  const std::string legacy = WriteLegacySession(dir);
  // The file is parsed directly to get at its snapshot, which is then written out and imported as
  // a file in its own right.
  auto parsed = parsers::opencodelegacy::ParseSessionFile(legacy, {});
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_TRUE(parsed->SourceSnapshot);
  const std::string snapshot = dir.File("snapshot.json");
  WriteText(snapshot, parsed->SourceSnapshot->Data);
  auto bundle = parsers::opencodelegacy::BuildFailureBundle(legacy);
  ASSERT_TRUE(bundle) << bundle.error().message();
  const std::string bundle_path = dir.File("legacy-bundle.json");
  WriteText(bundle_path, *bundle);

  for (const std::string& file : {snapshot, bundle_path}) {
    SCOPED_TRACE(file);
    // The length of the path keeps the two archives apart: "snapshot.json" has 13 characters and
    // "legacy-bundle.json" has 18, and the directory is the same. A further file in this list
    // would need a name of another length.
    auto empty = OpenStore(dir.File("empty-" + std::to_string(file.size()) + ".db"));
    auto r = Import(*empty, "opencode", file);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Sessions, 1);
    // A snapshot has the same source type as one taken from the database. Its parser version is
    // what marks it as coming from session files, and so makes it subject to the skip check tested
    // below.
    EXPECT_EQ(r->ParserVersion, "opencode-legacy-json-v1");
    EXPECT_EQ(Texts(ReadSession(*empty, "opencode:s1").Messages),
              std::vector<std::string>{"legacy hello"});

    // A separate directory keeps this database and archive away from the legacy files, and gives
    // each of the two inputs a new database copy to run into.
    TempDir db_dir;
    auto with_db = OpenStore(db_dir.File("strovia.db"));
    ASSERT_TRUE(Import(*with_db, "opencode", WriteDatabaseCopy(db_dir, 1)));
    auto skipped = Import(*with_db, "opencode", file);
    ASSERT_TRUE(skipped) << skipped.error().message();
    // As with the raw file, the copy with a message in it stays and the replay writes no session.
    EXPECT_EQ(skipped->Sessions, 0);
    EXPECT_EQ(Texts(ReadSession(*with_db, "opencode:s1").Messages),
              std::vector<std::string>{"from the db"});
  }
}

}  // namespace
}  // namespace strovia::importer
