/*
 * Tests the SQLite export by writing a file into a temporary directory, opening it again read-only
 * and comparing query results as text. Some tests call writeSQLiteBundle directly with hand-made
 * ExportData and a manifest from ManifestFor; others go through Export with a real store, which
 * also covers the choice of format and the redaction. Together they pin the schema, the text form
 * of each kind of value, the replacement of an earlier file, and what is left behind when a run
 * fails.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporter_testing.h"
#include "core/exporter/internal.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::exporter {
namespace {

using testing::kAWSKey;
using testing::kAWSMarker;
using testing::MakeMessage;
using testing::MakeSession;
using testing::OpenStore;
using testing::TempDir;

using Rows = std::vector<std::vector<std::string>>;

// Every row of a query on the exported file, each column as text.
Rows Query(const std::string& path, const std::string& query) {
  // Uses EXPECT with an early return because gtest's ASSERT macros return void and cannot stand in
  // a function that returns rows. The streamed error message is evaluated only when the check
  // fails, so error() is not called on a good result.
  Rows rows;
  auto db = sql::Connection::OpenReadOnly(path);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  if (!db) return rows;
  auto st = db->Prepare(query);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  if (!st) return rows;
  for (;;) {
    auto more = st->Step();
    EXPECT_TRUE(more.has_value()) << more.error().message();
    // Step has two ways to end the loop: an error, already reported above, or false once there are
    // no more rows. After an error the rows read so far are returned.
    if (!more || !*more) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->ColumnCount(); ++i) row.emplace_back(st->ColumnText(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Listed in the order the writer creates the tables. The first test compares it position by
// position, so a new table must be added here at the same place as in the schema.
const char* const kTables[] = {"manifest", "sessions",  "messages",           "events",
                               "chunks",   "artifacts", "redaction_findings", "sync_queue"};

int64_t RowCount(const std::string& path) {
  int64_t n = 0;
  for (const char* table : kTables) {
    // count(*) gives one row with one column even for an empty table, so the first cell is the
    // count as text.
    n += std::stoll(Query(path, std::string("SELECT count(*) FROM ") + table)[0][0]);
  }
  return n;
}

// Fills in only the session and message counts from the data; the other counts keep the defaults
// of Manifest. A test that reads another count from the manifest table has to set it first.
Manifest ManifestFor(const ExportData& d) {
  Manifest m;
  m.SchemaVersion = std::string(kSchemaVersion);
  m.Mode = "redacted";
  m.Format = "sqlite";
  m.GeneratedAt = base::Time::Unix(1767348000, 500000000);
  m.Sessions = static_cast<int64_t>(d.Sessions.size());
  m.Messages = static_cast<int64_t>(d.Messages.size());
  return m;
}

TEST(SQLiteBundleTest, AnEmptyArchiveGivesTheTablesAndTheManifestRowsOnly) {
  TempDir tmp;
  auto store = OpenStore(tmp / "strovia.db");
  ASSERT_NE(store, nullptr);
  auto manifest = Export(base::Context::Background(), store.get(),
                         {.OutputDir = tmp / "out",
                          .Format = " sqlite\n",
                          .GeneratedAt = base::Time::Unix(1767348000, 500000000)});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->Format, "sqlite");
  const std::string db = tmp / "out/strovia-export.db";

  // The rowid of sqlite_master follows creation order, which makes the comparison with kTables one
  // of order as well as of names.
  Rows tables = Query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  ASSERT_EQ(tables.size(), std::size(kTables));
  for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(tables[i][0], kTables[i]);
  // SQLite makes an index of its own, named sqlite_autoindex_..., for each TEXT PRIMARY KEY. Those
  // are let through; a view, a trigger or an index created by a statement would raise the count
  // above 0.
  EXPECT_EQ(Query(db,
                  "SELECT count(*) FROM sqlite_master WHERE type NOT IN ('table', 'index') "
                  "OR (type = 'index' AND name NOT LIKE 'sqlite_autoindex_%')"),
            (Rows{{"0"}}));

  EXPECT_EQ(Query(db, "SELECT key, value FROM manifest ORDER BY key"),
            (Rows{{"artifacts", "0"},
                  {"chunks", "0"},
                  {"events", "0"},
                  {"format", "sqlite"},
                  {"generated_at", "2026-01-02T10:00:00.5Z"},
                  {"messages", "0"},
                  {"mode", "redacted"},
                  {"raw_blobs_copied", "false"},
                  {"redaction_findings", "0"},
                  {"schema_version", "strovia-export-v1"},
                  {"sessions", "0"},
                  {"sync_queue_entries", "0"}}));
  // The twelve manifest rows are the whole content: the other seven tables add 0.
  EXPECT_EQ(RowCount(db), 12);
  // The mask leaves the permission bits without the file type. 0600 holds because the writer
  // creates the empty file itself before SQLite opens it.
  EXPECT_EQ(base::Stat(db)->mode & 0777, 0600u);
  EXPECT_TRUE(*base::Exists(tmp / "out/manifest.json"));
}

TEST(SQLiteBundleTest, EveryColumnButTheTextKeyIsNotNull) {
  TempDir tmp;
  ExportData d;
  // Empty data is enough here, since the tables are created before any row is inserted.
  ASSERT_TRUE(
      writeSQLiteBundle(base::Context::Background(), tmp.path(), d, ManifestFor(d)).has_value());
  struct Case {
    const char* table;
    std::vector<std::string> columns;
  } cases[] = {
      {"manifest", {"key", "value"}},
      {"sessions",
       {"id", "source_type", "source_session_id", "account_hint", "machine_id", "project_path",
        "repo_remote", "branch", "title", "status", "started_at", "updated_at", "message_count",
        "event_count", "content_hash", "metadata"}},
      {"messages", {"id", "session_id", "seq", "role", "text", "created_at", "metadata"}},
      {"events",
       {"id", "session_id", "message_id", "type", "command", "file_path", "text", "risk", "at",
        "metadata"}},
      {"chunks",
       {"id", "session_id", "type", "text", "msg_start", "msg_end", "symbols", "file_paths",
        "commands", "metadata"}},
      {"artifacts",
       {"id", "session_id", "content_hash", "local_path", "remote_key", "local_only", "bytes",
        "codec", "created_at", "metadata"}},
      {"redaction_findings",
       {"id", "session_id", "chunk_id", "rule_id", "severity", "span_start", "span_end", "status",
        "created_at", "metadata"}},
      {"sync_queue",
       {"id", "watermark", "status", "redaction_gate", "session_count", "chunk_count",
        "finding_count", "created_at", "metadata"}},
  };
  const std::string db = tmp / "strovia-export.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // "notnull" is quoted because NOTNULL is also an operator keyword in SQLite. Ordering by cid
    // gives the columns as declared, so the lists above check the order too.
    Rows info =
        Query(db, std::string("SELECT name, type, \"notnull\", pk FROM pragma_table_info('") +
                      c.table + "') ORDER BY cid");
    ASSERT_EQ(info.size(), c.columns.size());
    for (size_t i = 0; i < info.size(); ++i) {
      SCOPED_TRACE(c.columns[i]);
      EXPECT_EQ(info[i][0], c.columns[i]);
      // The key is the first column of each table. SQLite does not imply NOT NULL for a TEXT
      // PRIMARY KEY, so its notnull flag reads 0 while pk reads 1; the other columns show the
      // reverse.
      const bool key = i == 0;
      EXPECT_EQ(info[i][2], key ? "0" : "1");
      EXPECT_EQ(info[i][3], key ? "1" : "0");
      if (key) {
        EXPECT_EQ(info[i][1], "TEXT");
      }
    }
  }
}

TEST(SQLiteBundleTest, EncodesEachKindOfValue) {
  ExportData d;
  schema::Session s = MakeSession("s1");
  // The quote and the statement in this title must come back as plain text, which holds because
  // values are bound and not pasted into the SQL.
  s.Title = "it's'); DROP TABLE sessions; --";
  s.MessageCount = 2;
  s.Metadata = {{"b", "<2>"}, {"a", "1"}};
  d.Sessions.push_back(s);
  schema::Message zero = MakeMessage("s1", 0, "hi");
  zero.CreatedAt = base::Time();
  d.Messages.push_back(zero);

  schema::Event e;
  e.ID = "e1";
  e.SessionID = "s1";
  e.Type = "shell_command";
  e.Command = "ls";
  // The same instant shown one hour ahead of UTC. The writer converts to UTC first, so the column
  // reads 10:00:00Z and not 11:00:00.
  e.At = base::Time::Unix(1767348000).WithOffset(3600);
  d.Events.push_back(e);

  // The lists and the map are left unset to show that they are stored as "[]" and "{}", which the
  // NOT NULL columns accept.
  schema::Chunk empty;
  empty.ID = "c1";
  empty.SessionID = "s1";
  empty.Type = "conversation";
  empty.MsgEnd = 3;
  schema::Chunk full = empty;
  full.ID = "c2";
  full.Symbols = {"Foo", "Bar"};
  full.FilePaths = {"a.go"};
  full.Commands = {"go test"};
  full.Metadata = {{"k", "v"}};
  d.Chunks = {empty, full};

  schema::Artifact remote;
  remote.ID = "a1";
  remote.SessionID = "s1";
  remote.ContentHash = "sha256:ab";
  remote.RemoteKey = "k/1";
  remote.LocalOnly = false;
  // 2 to the power 40 is 1099511627776, too large for 32 bits, so a narrowing anywhere on the way
  // to the column would show.
  remote.Bytes = 1LL << 40;
  schema::Artifact local = remote;
  local.ID = "a2";
  local.LocalOnly = true;
  d.Artifacts = {remote, local};

  sqlite::RedactionReview f;
  f.ID = "f1";
  f.SessionID = "s1";
  // The title and the source type have no column in redaction_findings. The SELECT * below would
  // return extra cells if either were written.
  f.SessionTitle = "title";
  f.SourceType = "codex";
  f.RuleID = "aws_access_key";
  f.Severity = "high";
  // One span fills two columns: 3 goes to span_start and 23 to span_end.
  f.Span = {3, 23};
  f.Status = "detected";
  d.RedactionFindings.push_back(f);

  sqlite::SyncQueueEntry q;
  q.ID = "sync_1";
  q.Watermark = "w";
  q.Status = "planned";
  q.RedactionGate = "ok";
  q.SessionCount = 4;
  // 120000000 nanoseconds are written as ".12", because trailing zeros of the fraction are
  // dropped.
  q.CreatedAt = base::Time::Unix(1767348000, 120000000);
  d.SyncQueueEntries.push_back(q);

  TempDir tmp;
  ASSERT_TRUE(
      writeSQLiteBundle(base::Context::Background(), tmp.path(), d, ManifestFor(d)).has_value());
  const std::string db = tmp / "strovia-export.db";

  EXPECT_EQ(Query(db, "SELECT * FROM sessions"),
            (Rows{{"s1", "codex", "src-s1", "", "", "", "", "", "it's'); DROP TABLE sessions; --",
                   "active", "2026-01-02T10:00:00.5Z", "2026-01-02T10:16:40Z", "2", "0", "",
                   "{\"a\":\"1\",\"b\":\"\\u003c2\\u003e\"}"}}));
  EXPECT_EQ(Query(db, "SELECT created_at, typeof(seq), metadata FROM messages"),
            (Rows{{"0001-01-01T00:00:00Z", "integer", "{}"}}));
  EXPECT_EQ(Query(db, "SELECT at, message_id, risk FROM events"),
            (Rows{{"2026-01-02T10:00:00Z", "", ""}}));
  EXPECT_EQ(
      Query(db,
            "SELECT id, msg_end, symbols, file_paths, commands, metadata FROM chunks "
            "ORDER BY id"),
      (Rows{{"c1", "3", "[]", "[]", "[]", "{}"},
            {"c2", "3", "[\"Foo\",\"Bar\"]", "[\"a.go\"]", "[\"go test\"]", "{\"k\":\"v\"}"}}));
  // Query returns text for each column, so typeof is what proves that the flag is stored as an
  // integer 0 or 1 and not as a word.
  EXPECT_EQ(Query(db,
                  "SELECT id, local_only, typeof(local_only), bytes, created_at FROM artifacts "
                  "ORDER BY id"),
            (Rows{{"a1", "0", "integer", "1099511627776", "0001-01-01T00:00:00Z"},
                  {"a2", "1", "integer", "1099511627776", "0001-01-01T00:00:00Z"}}));
  EXPECT_EQ(Query(db, "SELECT * FROM redaction_findings"),
            (Rows{{"f1", "s1", "", "aws_access_key", "high", "3", "23", "detected",
                   "0001-01-01T00:00:00Z", "{}"}}));
  EXPECT_EQ(
      Query(db, "SELECT * FROM sync_queue"),
      (Rows{{"sync_1", "w", "planned", "ok", "4", "0", "0", "2026-01-02T10:00:00.12Z", "{}"}}));
  EXPECT_EQ(Query(db,
                  "SELECT value FROM manifest WHERE key IN ('sessions', 'messages') "
                  "ORDER BY key"),
            (Rows{{"1"}, {"1"}}));
}

// The two runs share no session id, so a row left from the first would show up beside "new". The
// writer creates its file with O_EXCL, so the second run can succeed only after the old file has
// been removed.
TEST(SQLiteBundleTest, ASecondRunReplacesTheFirst) {
  TempDir tmp;
  ExportData first;
  first.Sessions = {MakeSession("old1"), MakeSession("old2")};
  ExportData second;
  second.Sessions = {MakeSession("new")};
  for (const ExportData* d : {&first, &second}) {
    ASSERT_TRUE(writeSQLiteBundle(base::Context::Background(), tmp.path(), *d, ManifestFor(*d))
                    .has_value());
  }
  const std::string db = tmp / "strovia-export.db";
  EXPECT_EQ(Query(db, "SELECT id FROM sessions"), (Rows{{"new"}}));
  EXPECT_EQ(Query(db, "SELECT value FROM manifest WHERE key = 'sessions'"), (Rows{{"1"}}));
}

TEST(SQLiteBundleTest, AFailedInsertLeavesTheTablesWithoutRows) {
  TempDir tmp;
  ExportData d;
  d.Sessions = {MakeSession("s1")};
  // Two messages for the same session and sequence number must collide on the primary key. The
  // manifest, the session and the first message are already inserted by then, which gives the
  // rollback something to undo.
  d.Messages = {MakeMessage("s1", 0, "a"), MakeMessage("s1", 0, "same id")};
  auto st = writeSQLiteBundle(base::Context::Background(), tmp.path(), d, ManifestFor(d));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("insert sqlite message: ")) << st.error().message();
  const std::string db = tmp / "strovia-export.db";
  // The tables are created before the transaction begins, so the rollback takes the rows and
  // leaves all eight tables.
  EXPECT_EQ(Query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), (Rows{{"8"}}));
  EXPECT_EQ(RowCount(db), 0);
}

TEST(SQLiteBundleTest, ACancelledRunStops) {
  TempDir tmp;
  ExportData d;
  d.Sessions = {MakeSession("s1")};
  base::Context ctx = base::Context::Background().WithCancel();
  // Cancelled before the call, so the check ahead of the first CREATE TABLE ends the run. The
  // error is wrapped on its way out, hence base::Is and not a comparison of messages.
  ctx.Cancel();
  auto st = writeSQLiteBundle(ctx, tmp.path(), d, ManifestFor(d));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
}

TEST(SQLiteBundleTest, AnOccupiedFileNameIsNotRemoved) {
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "strovia-export.db").has_value());
  // The file inside keeps the directory from being empty, so removing it fails with something
  // other than ErrNotExist. The writer ignores only that one error and must stop here with the
  // content untouched.
  ASSERT_TRUE(base::WriteFile(tmp / "strovia-export.db/keep", "x").has_value());
  ExportData d;
  auto st = writeSQLiteBundle(base::Context::Background(), tmp.path(), d, ManifestFor(d));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("remove existing sqlite export: "))
      << st.error().message();
  EXPECT_TRUE(*base::Exists(tmp / "strovia-export.db/keep"));
}

// Runs the whole path from import through the store to the exported file, with the key in a title,
// a metadata key and a message text.
TEST(SQLiteBundleTest, NoSecretReachesTheFile) {
  TempDir tmp;
  auto store = OpenStore(tmp / "strovia.db");
  ASSERT_NE(store, nullptr);
  sqlite::SessionImport imp;
  imp.Session = MakeSession("s1");
  imp.Session.Title = "deploy " + kAWSKey;
  imp.Session.Metadata = {{kAWSKey, "v"}};
  imp.Messages = {MakeMessage("s1", 0, "key " + kAWSKey)};
  ASSERT_TRUE(sqlite::ImportSession(*store, imp).has_value());

  auto manifest = Export(base::Context::Background(), store.get(),
                         {.OutputDir = tmp / "out", .Format = "sqlite"});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  const std::string db = tmp / "out/strovia-export.db";
  EXPECT_EQ(Query(db, "SELECT id, title, metadata FROM sessions"),
            (Rows{{"s1", "deploy " + kAWSMarker, "{\"" + kAWSMarker + "\":\"v\"}"}}));
  EXPECT_EQ(Query(db, "SELECT text FROM messages"), (Rows{{"key " + kAWSMarker}}));
  // Searches the raw bytes as well, since SQLite stores text uncompressed: this also covers parts
  // of the file that the queries above do not read.
  EXPECT_EQ(testing::ReadOrEmpty(db).find(kAWSKey), std::string::npos);
}

// Covers the zero time, an offset that must not move the UTC text, and a single nanosecond, which
// needs all nine digits of the fraction.
TEST(SQLiteBundleTest, TimeText) {
  struct Case {
    base::Time t;
    std::string want;
  } cases[] = {
      {base::Time(), "0001-01-01T00:00:00Z"},
      {base::Time::Unix(1767348000, 500000000).WithOffset(-7200), "2026-01-02T10:00:00.5Z"},
      {base::Time::Unix(1767348000, 1), "2026-01-02T10:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = formatTime(c.t);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace strovia::exporter
