/*
 * Drives Walk and Reader against real SQLite files made in a temporary directory. Most tests go
 * through Harness, which loads the "items" table, turns each row into a session and records what
 * was visited and which progress calls arrived, so a test can compare the exact sequence. Each
 * test replaces only the step it is about: the visitor, the build or the skip callback. Two
 * configurations, kQuoting and kBare, cover the ways in which names, missing columns and failures
 * are treated differently.
 */
#include "core/parsers/dbwalk/walk.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/parsers/dbwalk/dbwalk_testing.h"
#include "core/parsers/dbwalk/dsn.h"

namespace strovia::parsers::dbwalk {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::RunSQL;
using testing::TempDir;

// The two dialects the parsers use, with a neutral label.
const Config kQuoting{.label = "demo"};
// Spelled out field by field, where kQuoting relies on the defaults of Config. The tests below
// depend on the differences: exact case in column names, missing columns selected as NULL, and a
// missing table reported through its first missing column.
const Config kBare{.label = "Demo",
                   .require_path = false,
                   .regular_file_only = true,
                   .connect_lazily = true,
                   .probe_tables = false,
                   .lower_case_columns = false,
                   .select_missing_as_null = true,
                   .name_missing_tables = false,
                   .blobs_as_text = false};

// Only id is required; a table without title, body or at still loads. Ordering by at and then id
// decides the order of the sessions.
const Table kItems{.name = "items",
                   .known = {"id", "title", "body", "at"},
                   .required = {"id"},
                   .order = {"at", "id"},
                   .filter = ""};

// The rows are inserted as b, a, c, so that the order a, b, c can only come from the ORDER BY. The
// table also has a capitalised Title, lacks the known column body and carries an unknown column
// extra.
constexpr char kSchema[] =
    "CREATE TABLE items (id TEXT, Title TEXT, at INTEGER, extra BLOB);"
    "INSERT INTO items VALUES ('b', 'second', 2, x'00ff');"
    "INSERT INTO items VALUES ('a', 'first', 1, NULL);"
    "INSERT INTO items VALUES ('c', 'third', 3, NULL);";

// A walk over "items" that makes one session per row, its ID the row's id.
struct Harness {
  // Filled by the load callback and read by build and skip, which run after the transaction has
  // ended.
  std::vector<Row> rows;
  std::vector<std::string> visited;
  std::vector<std::pair<int64_t, int64_t>> progress;

  // A null visit accepts every session, and a null build makes the default session from the row's
  // id. A build passed in replaces the default entirely, so it must set the ID itself if the test
  // looks at visited.
  base::Status Run(
      const Config& config, const std::string& path, std::string_view source = "",
      std::function<base::Status(const ParsedSession&)> visit = nullptr,
      std::function<base::Result<ParsedSession>(size_t, const WalkInfo&)> build = nullptr,
      const SkipFn& skip = nullptr) {
    return Walk(
        config, path, source,
        [&](ParsedSession p) -> base::Status {
          // Recorded before visit runs, so a session whose visit fails is still listed.
          visited.push_back(p.Session.ID);
          return visit ? visit(p) : base::Ok();
        },
        [&](int64_t done, int64_t total) { progress.emplace_back(done, total); },
        [&](Reader& reader) -> base::Result<size_t> {
          // The column set found here feeds both calls that follow. Require comes before the rows
          // are loaded, so a table without id fails as malformed instead of yielding rows that
          // lack it.
          ColumnSet columns = TRY(reader.TableColumns(kItems.name));
          TRY(reader.Require(kItems, columns));
          rows = TRY(reader.LoadKnownRows(kItems, columns));
          return rows.size();
        },
        [&](size_t i, const WalkInfo& info) -> base::Result<ParsedSession> {
          if (build) return build(i, info);
          ParsedSession p;
          p.Session.ID = std::string(rows[i].Get("id").text());
          p.RawPath = info.source_path;
          p.ParseOffset = info.parse_offset;
          return p;
        },
        skip);
  }
};

TEST(Walk, LoadsKnownColumnsInOneStateAndVisitsInOrder) {
  TempDir dir;
  std::string path = dir.Join("a b#1.db");  // the DSN must reach this very file
  RunSQL(path, kSchema);
  Harness h;
  ASSERT_TRUE(h.Run(kQuoting, path).has_value());
  EXPECT_THAT(h.visited, ElementsAre("a", "b", "c"));
  // Three sessions give four calls: the opening (0, 3) and one after each session.
  EXPECT_THAT(h.progress, ElementsAre(Pair(0, 3), Pair(1, 3), Pair(2, 3), Pair(3, 3)));
  // Capitalised columns are found under their lower-case names; a known
  // column the table lacks is no key at all.
  const Row& first = h.rows[0];
  EXPECT_EQ(first.Get("title").text(), "first");
  EXPECT_EQ(first.Find("body"), nullptr);
  // The three are id, title and at; extra is in the table but not among the known columns, so it
  // is not loaded.
  EXPECT_EQ(first.size(), 3u);
}

TEST(Walk, SkippedSessionsAreNeitherBuiltNorVisitedButCounted) {
  TempDir dir;
  std::string path = dir.Join("a.db");
  RunSQL(path, kSchema);
  Harness h;
  std::vector<size_t> built;
  auto build = [&](size_t i, const WalkInfo&) -> base::Result<ParsedSession> {
    built.push_back(i);
    ParsedSession p;
    p.Session.ID = std::string(h.rows[i].Get("id").text());
    return p;
  };
  // Skip can look at the rows because Walk asks it only after the load has filled them.
  auto skip = [&](size_t i, const WalkInfo&) { return h.rows[i].Get("id").text() == "b"; };
  ASSERT_TRUE(h.Run(kQuoting, path, "", nullptr, build, skip).has_value());
  EXPECT_THAT(h.visited, ElementsAre("a", "c"));
  // Indexes are not renumbered around a skipped session: c is still built as 2.
  EXPECT_THAT(built, ElementsAre(0u, 2u));
  // The skipped b accounts for (2, 3), so the totals match those of a walk without skips.
  EXPECT_THAT(h.progress, ElementsAre(Pair(0, 3), Pair(1, 3), Pair(2, 3), Pair(3, 3)));
}

TEST(Walk, BareDialectSelectsMissingColumnsAsNull) {
  TempDir dir;
  std::string path = dir.Join("d.db");
  RunSQL(path,
         "CREATE TABLE items (id TEXT, Title TEXT, at INTEGER, body BLOB);"
         "INSERT INTO items VALUES ('a', 'T', 1, x'6869');");
  Harness h;
  ASSERT_TRUE(h.Run(kBare, path).has_value());
  ASSERT_EQ(h.rows.size(), 1u);
  // "Title" is not "title" in this dialect: selected as NULL.
  ASSERT_NE(h.rows[0].Find("title"), nullptr);
  EXPECT_TRUE(h.rows[0].Get("title").is_null());
  // blobs_as_text is false here, so the blob x'6869' keeps its kind and text() gives its two
  // bytes, "hi".
  EXPECT_EQ(h.rows[0].Get("body").kind(), Kind::kBytes);
  EXPECT_EQ(h.rows[0].Get("body").text(), "hi");
}

// Calls Reader directly on an open connection, without Walk, to compare the statement text of the
// two dialects for the same table.
TEST(Reader, StatementsNameOnlyWhatTheTableHas) {
  TempDir dir;
  std::string path = dir.Join("s.db");
  RunSQL(path, "CREATE TABLE \"we\"\"ird\" (id TEXT, at INTEGER);");
  auto db = sql::Connection::Open(path);
  ASSERT_TRUE(db.has_value());
  // The quote in the table name must be doubled inside the quoted identifier. The table lacks both
  // title, a known column, and missing, an ordering column.
  Table weird{.name = "we\"ird", .known = {"id", "title", "at"}, .order = {"at", "missing", "id"}};
  Reader quoting(kQuoting, *db);
  ColumnSet columns = *quoting.TableColumns(weird.name);
  // Here title is left out altogether, and missing is dropped from the ordering.
  EXPECT_EQ(quoting.SelectStatement(weird, columns),
            "SELECT \"id\", \"at\" FROM \"we\"\"ird\" ORDER BY \"at\", \"id\"");
  EXPECT_TRUE(quoting.LoadKnownRows(weird, columns).has_value());
  Reader bare(kBare, *db);
  // The bare dialect keeps a place for title as NULL, in the order of the known list, but it too
  // drops missing from the ordering.
  EXPECT_EQ(bare.SelectStatement(weird, columns),
            "SELECT \"id\", NULL AS \"title\", \"at\" FROM \"we\"\"ird\" ORDER BY \"at\", \"id\"");
  // No known column at all: no statement, no rows.
  Table none{.name = "we\"ird", .known = {"nope"}};
  EXPECT_EQ(quoting.SelectStatement(none, columns), "");
  EXPECT_TRUE(quoting.LoadKnownRows(none, columns)->empty());
  // An absent table has no columns, with or without the probe.
  EXPECT_TRUE(quoting.TableColumns("absent")->empty());
  EXPECT_TRUE(bare.TableColumns("absent")->empty());
}

// The first two cases share a schema without items: kQuoting names the missing table, while kBare
// sees a table with no columns and reports id as missing.
TEST(Walk, MissingRequiredTablesAndColumnsAreMalformed) {
  TempDir dir;
  struct Case {
    const char* schema;
    const Config* config;
    std::string want;
  } cases[] = {
      {"CREATE TABLE other (x);", &kQuoting, "parse demo database: missing items table"},
      {"CREATE TABLE other (x);", &kBare, "parse Demo database: items table missing id column"},
      {"CREATE TABLE items (title TEXT);", &kQuoting,
       "parse demo database: items table missing id column"},
      // Only the bare dialect is case-sensitive about names.
      {"CREATE TABLE items (ID TEXT);", &kBare,
       "parse Demo database: items table missing id column"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh file for each case keeps the tables of one schema from showing up in the next.
    std::string path = dir.Join("m" + std::to_string(n++) + ".db");
    RunSQL(path, c.schema);
    Harness h;
    auto st = h.Run(*c.config, path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // These failures concern the content of the database, so they must carry the malformed mark,
    // unlike the path failures in the next test.
    EXPECT_TRUE(IsMalformed(st.error()));
    EXPECT_TRUE(h.visited.empty());
  }
}

// The expected messages follow the order of the checks in Load: blank path, then stat, then the
// kind of file.
TEST(Walk, RefusesBadPathsBeforeOpening) {
  TempDir dir;
  std::string missing = dir.Join("missing.db");
  struct Case {
    const Config* config;
    std::string path;
    std::string want;
  } cases[] = {
      {&kQuoting, "  ", "demo database path is required"},
      {&kBare, "", "Demo database path is not a regular file"},  // the working directory
      {&kQuoting, dir.path(), "demo database path is not a regular file"},
      {&kQuoting, missing, "stat demo database: stat " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Harness h;
    auto st = h.Run(*c.config, c.path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // A bad path says nothing about the content of a database, so the failure stays a plain one.
    EXPECT_FALSE(IsMalformed(st.error()));
  }
  // With regular_file_only off, a directory is still refused, but with a message of its own.
  Config directories_only = kQuoting;
  directories_only.regular_file_only = false;
  Harness h;
  EXPECT_EQ(h.Run(directories_only, dir.path()).error().message(),
            "demo database path is a directory");
  // The file does not exist either, yet the visitor is what gets reported, because it is checked
  // first. The null load and build are never reached.
  auto st = Walk(kQuoting, missing, "", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(st.error().message(), "demo session visitor is required");
}

// SQLite does not read the file's header when it opens it, so junk content gets past the open and
// the start of the transaction. The first query, made by TableColumns in the load callback, is
// what fails.
TEST(Walk, FileThatIsNoDatabaseFailsAtItsFirstRead) {
  TempDir dir;
  std::string path = dir.Join("junk.db");
  { std::ofstream(path) << "this is not a database, not even close to one...................."; }
  Harness h;
  auto st = h.Run(kQuoting, path);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("inspect demo table items: "));
}

TEST(Walk, SourcePathAndParseOffset) {
  TempDir dir;
  std::string path = dir.Join("o.db");
  RunSQL(path, kSchema);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::vector<std::pair<std::string, int64_t>> seen;
  auto record = [&](size_t, const WalkInfo& info) -> base::Result<ParsedSession> {
    seen.emplace_back(info.source_path, info.parse_offset);
    return ParsedSession{};
  };
  Harness h;
  ASSERT_TRUE(h.Run(kQuoting, path, "", nullptr, record).has_value());
  ASSERT_EQ(seen.size(), 3u);
  // With a blank source path both paths agree, and with no write-ahead log the offset is just the
  // size of the file.
  EXPECT_EQ(seen[0], std::make_pair(path, static_cast<int64_t>(st.st_size)));
  // The info is computed once per walk, so the last session sees the same values as the first.
  EXPECT_EQ(seen[2], seen[0]);
  seen.clear();
  // The path is cleaned to named.db although the test creates neither x nor that file: a source
  // path need not exist.
  ASSERT_TRUE(h.Run(kQuoting, path, dir.path() + "/x/../named.db", nullptr, record).has_value());
  EXPECT_EQ(seen[0].first, dir.Join("named.db"));
}

TEST(Walk, ParseOffsetCountsTheWriteAheadLog) {
  TempDir dir;
  std::string path = dir.Join("w.db");
  // The agent keeps the database open in WAL mode, so its log stays beside it.
  auto agent = sql::Connection::Open(path);
  ASSERT_TRUE(agent.has_value());
  ASSERT_TRUE(agent
                  ->Exec("PRAGMA journal_mode=WAL; CREATE TABLE items (id TEXT, at INTEGER);"
                         "INSERT INTO items VALUES ('a', 1);")
                  .has_value());
  int64_t offset = 0;
  Harness h;
  ASSERT_TRUE(h.Run(kQuoting, path, "", nullptr,
                    [&](size_t, const WalkInfo& info) -> base::Result<ParsedSession> {
                      offset = info.parse_offset;
                      return ParsedSession{};
                    })
                  .has_value());
  struct stat db, wal;
  ASSERT_EQ(::stat(path.c_str(), &db), 0);
  ASSERT_EQ(::stat((path + "-wal").c_str(), &wal), 0);
  EXPECT_GT(wal.st_size, 0);
  // The agent writes nothing after the walk, so the sizes measured now are those the walk saw.
  EXPECT_EQ(offset, db.st_size + wal.st_size);
  // A file that does not exist counts as 0 rather than as a failure.
  EXPECT_EQ(DatabaseSize(dir.Join("none.db")), 0);
}

TEST(Walk, VisitorErrorEndsTheWalkUnchanged) {
  TempDir dir;
  std::string path = dir.Join("v.db");
  RunSQL(path, kSchema);
  base::Error stop = base::NewError("stop here");
  Harness h;
  auto st = h.Run(kBare, path, "", [&](const ParsedSession& p) -> base::Status {
    if (p.Session.ID == "b") return base::Fail(stop);
    return base::Ok();
  });
  ASSERT_FALSE(st.has_value());
  // The very same error must come back, not one wrapped in the walk's own wording.
  EXPECT_TRUE(st.error().SameAs(stop));
  // b is listed because the harness records it before its visit fails; c is never built.
  EXPECT_THAT(h.visited, ElementsAre("a", "b"));
  // There is no (2, 3), since the walk returns before reporting progress for the session whose
  // visit failed.
  EXPECT_THAT(h.progress, ElementsAre(Pair(0, 3), Pair(1, 3)));
}

TEST(Walk, SessionThatFailsToBuildCostsOnlyItself) {
  TempDir dir;
  std::string path = dir.Join("f.db");
  RunSQL(path, kSchema);
  Harness h;
  base::Error bad = MalformedErrorf("row {} is bad", "a");
  auto st = h.Run(kQuoting, path, "", nullptr,
                  [&](size_t i, const WalkInfo&) -> base::Result<ParsedSession> {
                    // Index 0 is row a, so the failure comes first and the walk has to carry it
                    // past two good sessions.
                    if (i == 0) return base::Fail(bad);
                    ParsedSession p;
                    p.Session.ID = std::string(h.rows[i].Get("id").text());
                    return p;
                  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(bad));
  EXPECT_THAT(h.visited, ElementsAre("b", "c"));
  // The failed session counts as well, so progress still ends at the full total.
  EXPECT_EQ(h.progress.back(), std::make_pair(int64_t{3}, int64_t{3}));
}

// The table has only the required id and no rows, which is a successful load of zero sessions and
// not a failure.
TEST(Walk, NoSessionsVisitsNothing) {
  TempDir dir;
  std::string path = dir.Join("e.db");
  RunSQL(path, "CREATE TABLE items (id TEXT);");
  Harness h;
  ASSERT_TRUE(h.Run(kBare, path).has_value());
  EXPECT_TRUE(h.visited.empty());
  // The opening call is made even when there is nothing to count.
  EXPECT_THAT(h.progress, ElementsAre(Pair(0, 0)));
}

// Compares the whole content of the file before and after a walk in each dialect.
TEST(Walk, LeavesTheDatabaseFileUntouched) {
  TempDir dir;
  std::string path = dir.Join("ro.db");
  RunSQL(path, kSchema);
  std::string before = testing::ReadFile(path);
  Harness h;
  ASSERT_TRUE(h.Run(kQuoting, path).has_value());
  ASSERT_TRUE(h.Run(kBare, path).has_value());
  EXPECT_EQ(testing::ReadFile(path), before);
}

}  // namespace
}  // namespace strovia::parsers::dbwalk
