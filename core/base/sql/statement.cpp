/*
 * Carries one prepared SQLite statement through its cycle of binding, stepping, reading columns
 * and resetting. A failing bind does not break the chain of calls: its code and text are stored in
 * the statement, and Step returns them instead of running the SQL until Reset clears them. Binds
 * by name look up the index and then go through the index forms. Moving a statement hands over the
 * SQLite handle, so a single object finalizes it.
 */
#include <sqlite3.h>

#include "core/base/sql/sql.h"

namespace strovia::sql {

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      bind_error_(other.bind_error_),
      bind_error_message_(std::move(other.bind_error_message_)) {
  // Clearing the source leaves one owner; its destructor then finalizes a null handle, which
  // SQLite defines as a no-op.
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // On self-assignment the finalize below would destroy the very handle that is to be kept.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    bind_error_ = other.bind_error_;
    bind_error_message_ = std::move(other.bind_error_message_);
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Keeps only the first failure, so a later bind cannot hide the cause. The text comes from the
// result code alone, not from the connection.
Statement& Statement::Check(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) {
    bind_error_ = rc;
    bind_error_message_ = sqlite3_errstr(rc);
  }
  return *this;
}

// Leaves 0 in index when the name is unknown, which tells the caller to skip the bind. The error
// is recorded here, unless an earlier one is already held.
Statement& Statement::ByName(const char* name, int& index) {
  index = ParameterIndex(name);
  if (index == 0 && bind_error_ == 0) {
    bind_error_ = SQLITE_RANGE;
    bind_error_message_ = fmt::format("no parameter named {}", name);
  }
  return *this;
}

int Statement::ParameterIndex(const char* name) const {
  return sqlite3_bind_parameter_index(stmt_, name);
}
// SQLite returns the largest parameter index, so a statement whose only parameter is ?5 counts 5.
int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

Statement& Statement::BindInt64(int index, int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}
Statement& Statement::BindDouble(int index, double value) {
  return Check(sqlite3_bind_double(stmt_, index, value));
}
Statement& Statement::BindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so a temporary may be
  // passed.
  return Check(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Statement& Statement::BindTextRef(int index, std::string_view value) {
  // SQLITE_STATIC makes SQLite keep the caller's pointer without copying or freeing the bytes.
  return Check(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}
// A zero-length blob must still bind as a blob, not as NULL, so an empty
// view gets a non-null pointer.
Statement& Statement::BindBlob(int index, Blob value) {
  const void* data = value.bytes.data() != nullptr ? value.bytes.data() : "";
  return Check(sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT));
}
Statement& Statement::BindBlobRef(int index, Blob value) {
  // The literal lives as long as the program, so it also meets the lifetime rule for bytes that
  // are not copied.
  const void* data = value.bytes.data() != nullptr ? value.bytes.data() : "";
  return Check(sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_STATIC));
}
Statement& Statement::BindNull(int index) { return Check(sqlite3_bind_null(stmt_, index)); }

Statement& Statement::BindInt64(const char* name, int64_t value) {
  int i = 0;
  // The comma runs ByName first, which fills i; only then is i tested. With an unknown name the
  // chain goes on without calling SQLite.
  return ByName(name, i), i == 0 ? *this : BindInt64(i, value);
}
Statement& Statement::BindDouble(const char* name, double value) {
  int i = 0;
  return ByName(name, i), i == 0 ? *this : BindDouble(i, value);
}
Statement& Statement::BindText(const char* name, std::string_view value) {
  int i = 0;
  return ByName(name, i), i == 0 ? *this : BindText(i, value);
}
Statement& Statement::BindBlob(const char* name, Blob value) {
  int i = 0;
  return ByName(name, i), i == 0 ? *this : BindBlob(i, value);
}
Statement& Statement::BindNull(const char* name) {
  int i = 0;
  return ByName(name, i), i == 0 ? *this : BindNull(i);
}

base::Result<bool> Statement::Step() {
  // Checked before stepping because SQLite would otherwise run the statement with NULL for the
  // value that failed to bind.
  if (bind_error_ != 0) {
    // The low byte of an extended code is the primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff
    // gives 19 (SQLITE_CONSTRAINT).
    return base::Fail(
        base::WithPayload(bind_error_message_, SqliteError{bind_error_ & 0xff, bind_error_}));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Built before the reset, since a further call on the connection may replace its message.
  base::Error err = MakeError(db_, rc);
  // Leave the statement reusable after a failure.
  sqlite3_reset(stmt_);
  return base::Fail(std::move(err));
}

base::Status Statement::Run() {
  // TRY leaves Run with the error when a step fails. After success the statement is not reset, so
  // call Reset before binding new values.
  while (TRY(Step())) {
  }
  return base::Ok();
}

void Statement::Reset() {
  sqlite3_reset(stmt_);  // repeats the last step's error, already reported
  // sqlite3_reset keeps the bound values; without this call the next run could silently reuse old
  // ones.
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
  bind_error_message_.clear();
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string Statement::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name == nullptr ? std::string() : std::string(name);
}
Type Statement::ColumnType(int col) const {
  // The enumerators equal SQLite's type codes, so a cast is enough. Ask for the type before
  // reading the column in another type, because SQLite leaves it undefined after a conversion.
  return static_cast<Type>(sqlite3_column_type(stmt_, col));
}
int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }
std::string_view Statement::ColumnText(int col) const {
  // The text must be fetched before its size: this call may convert the value to UTF-8, and
  // sqlite3_column_bytes then counts the converted bytes. Using that count keeps embedded NULs.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::string_view Statement::ColumnBlob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  // SQLite returns null for a zero-length blob as well as for NULL, so both give an empty view;
  // ColumnType tells them apart.
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

}  // namespace strovia::sql
