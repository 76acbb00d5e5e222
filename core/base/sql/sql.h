// A thin RAII layer over the SQLite C API: a connection, prepared statements
// and a transaction guard. Errors come back as base::Error values carrying
// SQLite's own message and an SqliteError payload with the result codes.
//
//   auto db = TRY(sql::Connection::Open(path));
//   auto st = TRY(db.Prepare("SELECT name FROM t WHERE id = ?"));
//   st.BindInt64(1, 7);
//   while (TRY(st.Step())) Use(st.ColumnText(0));
//
// Thread safety: a Connection and its Statements belong to one thread at a
// time (or are guarded by the caller). Statements must not outlive the
// Connection that prepared them. Every value from outside reaches SQL through
// a bound parameter; SQL text is built only from constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace strovia::sql {

// Payload of every error made here; find it with base::As<SqliteError>(err).
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_NOTADB, ...)
  int extended_code = 0;  // extended result code
};
// The primary SQLite result code of an error made here, or 0.
int ErrorCode(const base::Error& err);

// Column and value types, as sqlite3_column_type reports them.
enum class Type { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// Bytes to bind as a BLOB (a distinct type so text and blobs never mix up).
struct Blob {
  std::string_view bytes;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }

  // Binding, by 1-based index or by name (":name", "@name", "$name", or "?NNN").
  // A failing bind is remembered and reported by the next Step or Run, so
  // binds can be written one after another without checking each.
  // Text and blobs are copied; the *Ref forms do not copy and REQUIRE the
  // bytes to stay alive and unchanged until the statement is reset.
  Statement& BindInt64(int index, int64_t value);
  Statement& BindDouble(int index, double value);
  Statement& BindText(int index, std::string_view value);
  Statement& BindTextRef(int index, std::string_view value);
  Statement& BindBlob(int index, Blob value);
  Statement& BindBlobRef(int index, Blob value);
  Statement& BindNull(int index);
  Statement& BindInt64(const char* name, int64_t value);
  Statement& BindDouble(const char* name, double value);
  Statement& BindText(const char* name, std::string_view value);
  Statement& BindBlob(const char* name, Blob value);
  Statement& BindNull(const char* name);
  // 1-based index of a named parameter, 0 when there is none.
  int ParameterIndex(const char* name) const;
  int ParameterCount() const;

  // Advances: true when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  // Steps until done, ignoring any rows.
  base::Status Run();
  // Makes the statement ready to run again and clears every binding.
  void Reset();

  // Column readers for the current row (0-based). Text and blob views stay
  // valid until the next Step, Reset or destruction. A NULL reads as 0, 0.0
  // or an empty view.
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  Type ColumnType(int col) const;
  bool ColumnIsNull(int col) const { return ColumnType(col) == Type::kNull; }
  int64_t ColumnInt64(int col) const;
  double ColumnDouble(int col) const;
  std::string_view ColumnText(int col) const;
  std::string_view ColumnBlob(int col) const;

  // The SQL text as prepared.
  std::string_view sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement& Check(int rc);
  Statement& ByName(const char* name, int& index);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;  // first failing bind's result code since the last reset
  std::string bind_error_message_;
};

struct OpenOptions {
  // sqlite3_open_v2 flags; default read-write, create when missing.
  int flags = 0x00000002 | 0x00000004;  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
  // The path is a "file:" URI (query parameters such as mode=ro apply).
  bool uri = false;
  // For files that come from outside: defensive mode (no writes to the
  // schema or shadow tables through SQL) and trusted_schema=OFF.
  bool untrusted = false;
  // Milliseconds to wait on a locked database before failing; 0 fails at once.
  int busy_timeout_ms = 0;
  // Writes the write-ahead log's appends in as few system calls as it safely
  // can (see GatherLogVFS); the files stay SQLite's own, readable by any
  // connection.
  bool gather_log_writes = false;
};

// The name of a VFS over the default one that gathers a write-ahead log's
// contiguous writes in a bounded buffer and writes them in one call, always
// before anything can read them: before any other call on the log, and at
// the end of every commit, before SQLite publishes it. Registered at the
// first call; nullptr when it could not be (the default VFS is used then).
const char* GatherLogVFS();

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (by default creating) the database at path. Nothing is read from
  // the file yet: a file that is not a database fails on its first statement.
  static base::Result<Connection> Open(const std::string& path, const OpenOptions& options = {});
  // Opens someone else's database read-only through a "file:...?mode=ro"
  // URI, so nothing we do can write to it, with untrusted set as given.
  static base::Result<Connection> OpenReadOnly(const std::string& path, bool untrusted = false);
  // "file:<path with reserved bytes percent-escaped>?mode=ro".
  static std::string ReadOnlyURI(std::string_view path);
  // "file:<path with reserved bytes percent-escaped>?<query>"; `query` is
  // ours (constant parameters), never outside input.
  static std::string FileURI(std::string_view path, std::string_view query);

  bool valid() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs constant SQL (one or more statements, no parameters).
  base::Status Exec(const char* sql);
  base::Status Exec(const std::string& sql) { return Exec(sql.c_str()); }
  base::Result<Statement> Prepare(std::string_view sql);

  // Whether closing the last connection to a WAL database merges the log
  // into the database file (SQLite's default: on). Turned off while a file
  // that may have to be refused untouched is only being inspected.
  base::Status SetCheckpointOnClose(bool on);

  int64_t LastInsertRowID() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  bool InTransaction() const;
  // The main database's page size; 0 when the query fails.
  int64_t PageSize();

  // Closes now; also done by the destructor. Statements must be gone first.
  base::Status Close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Begins a transaction and rolls it back on destruction unless committed.
class Transaction {
 public:
  enum class Mode {
    kRead,   // BEGIN: takes the read lock at the first read
    kWrite,  // BEGIN IMMEDIATE: takes the write lock now, so it cannot fail later on upgrade
  };
  static base::Result<Transaction> Begin(Connection& db, Mode mode);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  base::Status Commit();
  // Explicit rollback; the destructor does the same silently.
  base::Status Rollback();
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  Connection* db_ = nullptr;
};

// The error for result code rc on db ("<sqlite message>").
base::Error MakeError(sqlite3* db, int rc);

}  // namespace strovia::sql
