/*
 * Opens, configures and closes SQLite connections, runs SQL on them and guards transactions,
 * turning SQLite result codes into base::Error values. A Connection owns its sqlite3 handle, and a
 * null handle means closed or moved from. Open sets the handle up before handing it out; Exec and
 * Prepare then work on it. A Transaction only borrows a Connection and issues its BEGIN, COMMIT
 * and ROLLBACK through Exec, so the Connection has to stay in place until the Transaction has
 * finished.
 */
#include <sqlite3.h>

#include <mutex>

#include "core/base/sql/sql.h"

namespace strovia::sql {

base::Error MakeError(sqlite3* db, int rc) {
  int extended = rc;
  std::string message;
  // The handle remembers only its latest failure, so its code and message are used only when the
  // primary code, the low byte, agrees with rc. For rc 5 and a stored extended code of 517, 517 &
  // 0xff is 5, so 517 and the handle's message are kept. Otherwise the generic text for rc stands
  // in.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    extended = sqlite3_extended_errcode(db);
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  return base::WithPayload(std::move(message), SqliteError{rc & 0xff, extended});
}

int ErrorCode(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e == nullptr ? 0 : e->code;
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Result<Connection> Connection::Open(const std::string& path, const OpenOptions& options) {
  // Allocation statistics cost a global lock around every allocation SQLite
  // makes, and nothing reads them. The setting takes only before SQLite's
  // first use in the process (this, for every use of ours); later it is
  // refused, harmlessly.
  static std::once_flag no_memstatus;
  std::call_once(no_memstatus, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int flags = options.flags | (options.uri ? SQLITE_OPEN_URI : 0);
  const char* vfs = options.gather_log_writes ? GatherLogVFS() : nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  // SQLite usually returns a handle even when opening fails, and it must still be closed.
  // MakeError copies the message into a string before conn is destroyed.
  Connection conn(db);  // closes db on every failure path below
  if (rc != SQLITE_OK) {
    if (db == nullptr) return base::Fail(MakeError(nullptr, rc));
    return base::Fail(MakeError(db, rc));
  }
  // From here on, calls on this handle may return extended codes, which is why the error builders
  // mask rc with 0xff.
  sqlite3_extended_result_codes(db, 1);
  if (options.untrusted) {
    rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (rc != SQLITE_OK) return base::Fail(MakeError(db, rc));
  }
  if (options.busy_timeout_ms > 0) {
    rc = sqlite3_busy_timeout(db, options.busy_timeout_ms);
    if (rc != SQLITE_OK) return base::Fail(MakeError(db, rc));
  }
  return conn;
}

std::string Connection::ReadOnlyURI(std::string_view path) { return FileURI(path, "mode=ro"); }

std::string Connection::FileURI(std::string_view path, std::string_view query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // The bytes are read as unsigned so that one above 0x7f gives a valid index into kHex. Escaping
  // '?', '#' and '%' keeps them part of the path: "a b?.db" with "mode=ro" becomes
  // "file:a%20b%3F.db?mode=ro".
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xf]);
    }
  }
  uri += "?";
  uri += query;
  return uri;
}

base::Result<Connection> Connection::OpenReadOnly(const std::string& path, bool untrusted) {
  OpenOptions options;
  options.flags = SQLITE_OPEN_READONLY;
  options.uri = true;
  options.untrusted = untrusted;
  return Open(ReadOnlyURI(path), options);
}

base::Status Connection::Exec(const char* sql) {
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return base::Ok();
  // The text is copied before SQLite's buffer is freed; errmsg can be null even on failure.
  std::string message = errmsg != nullptr ? errmsg : sqlite3_errstr(rc);
  sqlite3_free(errmsg);
  int extended = sqlite3_extended_errcode(db_);
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  return base::Fail(base::WithPayload(std::move(message), SqliteError{rc & 0xff, extended}));
}

base::Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // With no tail pointer passed, only the first statement in sql is compiled. Empty or
  // comment-only text succeeds with a null stmt, giving a Statement whose valid() is false.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(MakeError(db_, rc));
  }
  return Statement(db_, stmt);
}

base::Status Connection::SetCheckpointOnClose(bool on) {
  // SQLite's switch is negative (no checkpoint on close), so the flag is inverted.
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
  if (rc != SQLITE_OK) return base::Fail(MakeError(db_, rc));
  return base::Ok();
}

int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::Changes() const { return sqlite3_changes64(db_); }
bool Connection::InTransaction() const { return db_ != nullptr && !sqlite3_get_autocommit(db_); }

int64_t Connection::PageSize() {
  auto st = Prepare("PRAGMA page_size");
  if (!st) return 0;
  auto row = st->Step();
  return row && *row ? st->ColumnInt64(0) : 0;
}

base::Status Connection::Close() {
  if (db_ == nullptr) return base::Ok();
  // Unlike the sqlite3_close_v2 in the destructor, this refuses with SQLITE_BUSY while statements
  // are unfinalized. db_ is then kept, so the connection stays usable and Close can be tried
  // again.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return base::Fail(MakeError(db_, rc));
  db_ = nullptr;
  return base::Ok();
}

base::Result<Transaction> Transaction::Begin(Connection& db, Mode mode) {
  TRY(db.Exec(mode == Mode::kWrite ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Transaction::~Transaction() {
  if (db_ != nullptr) {
    // Best effort: when the rollback itself fails the connection has already
    // rolled back (a failed COMMIT or an I/O error), and there is no caller to tell.
    (void)Rollback();
  }
}

base::Status Transaction::Commit() {
  if (db_ == nullptr) return base::Fail(base::NewError("transaction already finished"));
  base::Status st = db_->Exec("COMMIT");
  if (!st) return st;  // still active: the destructor rolls back
  db_ = nullptr;
  return base::Ok();
}

base::Status Transaction::Rollback() {
  if (db_ == nullptr) return base::Ok();
  Connection* db = db_;
  // Cleared before the ROLLBACK runs, so a failed one is not repeated by the destructor and a
  // later Commit reports the transaction as finished.
  db_ = nullptr;
  if (!db->InTransaction()) return base::Ok();  // SQLite already rolled back
  return db->Exec("ROLLBACK");
}

}  // namespace strovia::sql
