/*
 * Checks the SQLite wrapper against the real library, on in-memory databases and, where paths,
 * file contents or page sizes matter, on files in a temporary directory. Each test opens its own
 * connections, so no table carries over from one to the next. Connections and statements are
 * checked with ASSERT rather than EXPECT because the lines that follow dereference them.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "tests/support/temp_dir.h"

namespace strovia::sql {
namespace {

using testsupport::TempDir;

TEST(SqlTest, BindAndReadEveryType) {
  auto db = Connection::Open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->Exec("CREATE TABLE t(i, d, s, b, n)"));
  auto ins = db->Prepare("INSERT INTO t VALUES(:i, :d, :s, :b, :n)");
  ASSERT_TRUE(ins);
  // The explicit length keeps all three bytes; built from the bare literal, the string would stop
  // at the NUL and hold only "a".
  std::string text("a\0b", 3);
  ins->BindInt64(":i", INT64_MIN).BindDouble(":d", -2.5).BindText(":s", text);
  ins->BindBlob(":b", Blob{""}).BindNull(":n");
  ASSERT_TRUE(ins->Run());

  auto sel = db->Prepare("SELECT i, d, s, b, n, typeof(b) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->ColumnInt64(0), INT64_MIN);
  EXPECT_EQ(sel->ColumnDouble(1), -2.5);
  EXPECT_EQ(sel->ColumnText(2), text);
  EXPECT_EQ(sel->ColumnType(3), Type::kBlob);  // an empty blob is not NULL
  EXPECT_EQ(sel->ColumnBlob(3), "");
  EXPECT_TRUE(sel->ColumnIsNull(4));
  // Without an AS clause the column takes its name from the expression's own text.
  EXPECT_EQ(sel->ColumnName(5), "typeof(b)");
  EXPECT_FALSE(*sel->Step());
}

TEST(SqlTest, BindErrorsSurfaceOnStepAndResetClearsThem) {
  auto db = Connection::Open(":memory:");
  ASSERT_TRUE(db);
  // ?1 takes index 1 and :x the next one, 2, so index 5 below lies outside the statement's
  // parameters.
  auto st = db->Prepare("SELECT ?1 + :x");
  ASSERT_TRUE(st);
  // The name lookup fails inside the wrapper, so no value reaches SQLite and the error text is the
  // wrapper's own.
  st->BindInt64(":nope", 1);
  auto r = st->Step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no parameter named :nope");
  st->Reset();
  // This time SQLite itself refuses the index, and the code it returned is what Step reports.
  st->BindInt64(5, 1);  // out of range
  r = st->Step();
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), SQLITE_RANGE);
  st->Reset();
  st->BindInt64(1, 2).BindInt64(":x", 3);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->ColumnInt64(0), 5);
}

TEST(SqlTest, ErrorsCarrySqliteMessageAndCode) {
  auto db = Connection::Open(":memory:");
  ASSERT_TRUE(db);
  auto st = db->Prepare("SELEKT 1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "near \"SELEKT\": syntax error");
  EXPECT_EQ(ErrorCode(st.error()), SQLITE_ERROR);

  // The failed Prepare leaves the connection usable for what follows.
  ASSERT_TRUE(db->Exec("CREATE TABLE u(x UNIQUE)"));
  auto ins = db->Prepare("INSERT INTO u VALUES(1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->Run());
  ins->Reset();
  auto again = ins->Run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: u.x");
  // The primary code would say only SQLITE_CONSTRAINT; the extended one tells which kind of
  // constraint failed.
  EXPECT_EQ(base::As<SqliteError>(again.error())->extended_code, SQLITE_CONSTRAINT_UNIQUE);
}

TEST(SqlTest, TransactionRollsBackUnlessCommitted) {
  auto db = Connection::Open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x)"));
  {
    // No Commit follows, so the guard's destructor at the end of this block must undo the insert.
    auto tx = Transaction::Begin(*db, Transaction::Mode::kWrite);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES(1)"));
  }
  {
    auto tx = Transaction::Begin(*db, Transaction::Mode::kWrite);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->active());
  }
  EXPECT_FALSE(db->InTransaction());
  // Both inserts would read "1,2", so a plain "2" shows that the first was undone and the second
  // kept.
  auto st = db->Prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->ColumnText(0), "2");
}

TEST(SqlTest, ReadOnlyURIOpensOddPathsAndRefusesWrites) {
  TempDir dir;
  // In a URI the '?' would start the query, the '#' a fragment, and "%20" would turn into a space,
  // so the file is found again only if all are escaped.
  std::string path = dir.path() + "/we?ird #name%20.db";
  {
    // Opened by plain path, which creates the file under its literal name; the block closes it
    // before the read-only opens.
    auto db = Connection::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t(x); INSERT INTO t VALUES(42)"));
  }
  EXPECT_EQ(Connection::ReadOnlyURI("/a b/c?d#e%f"), "file:/a%20b/c%3Fd%23e%25f?mode=ro");
  for (bool untrusted : {false, true}) {
    SCOPED_TRACE(untrusted);
    auto ro = Connection::OpenReadOnly(path, untrusted);
    ASSERT_TRUE(ro) << ro.error().message();
    auto st = ro->Prepare("SELECT x FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->ColumnInt64(0), 42);
    auto w = ro->Exec("INSERT INTO t VALUES(1)");
    ASSERT_FALSE(w);
    EXPECT_EQ(ErrorCode(w.error()), SQLITE_READONLY);
  }
  // mode=ro does not create files, so a missing one already fails in Open.
  auto missing = Connection::OpenReadOnly(dir.path() + "/missing.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorCode(missing.error()), SQLITE_CANTOPEN);
}

TEST(SqlTest, NotADatabaseFailsOnFirstStatement) {
  TempDir dir;
  std::string path = dir.path() + "/junk";
  std::ofstream(path) << std::string(4096, 'x');
  auto db = Connection::Open(path);
  // Open succeeds on junk because the header is read only when a statement needs it.
  ASSERT_TRUE(db);
  auto r = db->Exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file is not a database");
  EXPECT_EQ(ErrorCode(r.error()), SQLITE_NOTADB);
}

// The page size a database was made with.
TEST(SqlTest, PageSizeIsTheDatabasesOwn) {
  TempDir dir;
  for (const int64_t size : {int64_t{4096}, int64_t{16384}}) {
    auto db = Connection::Open(dir.path() + "/pages-" + std::to_string(size) + ".db");
    ASSERT_TRUE(db);
    // The page size must be set before the first table is created, since it is fixed once the
    // database has content.
    ASSERT_TRUE(db->Exec("PRAGMA page_size = " + std::to_string(size) + "; CREATE TABLE t(x)"));
    EXPECT_EQ(db->PageSize(), size);
  }
}

}  // namespace
}  // namespace strovia::sql
