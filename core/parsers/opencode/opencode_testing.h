// Test helpers: small opencode.db files in OpenCode's own table shapes, and
// a compact rendering of parsed records for tables of cases. Tests only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "core/parsers/dbwalk/dbwalk_testing.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/opencode/tables_testing.h"

namespace strovia::parsers::opencode::testing {

using dbwalk::testing::TempDir;

// OpenCode's tables (tables_testing.h).
inline constexpr const char* kSchema = kTables;

using Cell = std::pair<std::string, dbwalk::Value>;

// One opencode.db in a temporary directory that goes with it.
class TestDB {
 public:
  // Creates the file, then the tables, on a connection that stays open for the life of the object.
  // Another schema can be passed to test tables of a different shape.
  explicit TestDB(const char* schema = kSchema) : path_(dir_.Join("opencode.db")) {
    auto db = sql::Connection::Open(path_);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    // A constructor cannot use ASSERT, so the failure is recorded and the setup stops here,
    // leaving db_ without an open database.
    if (!db) return;
    db_ = std::move(*db);
    // Test files need no durability: skip the flushes that make tests slow.
    EXPECT_TRUE(db_.Exec("PRAGMA synchronous = OFF").has_value());
    auto created = db_.Exec(schema);
    EXPECT_TRUE(created.has_value()) << created.error().message();
  }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  // Constant SQL on the test's own connection.
  void Exec(const std::string& sql) {
    // ASSERT leaves just this helper. The test's own body runs on after a failure.
    auto done = db_.Exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // INSERT INTO table with the values bound.
  void Insert(const std::string& table, const std::vector<Cell>& cells) {
    sql::Connection* db = &db_;
    // Both lists grow in step: the cells "id" and "data" give "id, data" and "?, ?". Names cannot
    // be bound in SQL, so table and column names go in as text and must be plain constants.
    std::string columns, params;
    for (const Cell& c : cells) {
      columns += (columns.empty() ? "" : ", ") + c.first;
      params += params.empty() ? "?" : ", ?";
    }
    auto st = db->Prepare("INSERT INTO " + table + " (" + columns + ") VALUES (" + params + ")");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    for (size_t i = 0; i < cells.size(); ++i) {
      const dbwalk::Value& v = cells[i].second;
      // SQLite counts parameters from 1.
      int index = static_cast<int>(i) + 1;
      // Binding by kind keeps the storage type the test asked for, so a column can hold a number,
      // a blob or a null where the parser expects text.
      switch (v.kind()) {
        case dbwalk::Kind::kInt:
          st->BindInt64(index, v.int_value());
          break;
        case dbwalk::Kind::kFloat:
          st->BindDouble(index, v.float_value());
          break;
        case dbwalk::Kind::kBytes:
          // Bytes also come from text(); binding them as a blob is what keeps SQLite from storing
          // them as text.
          st->BindBlob(index, sql::Blob{v.text()});
          break;
        case dbwalk::Kind::kNull:
          st->BindNull(index);
          break;
        default:
          st->BindText(index, v.text());
      }
    }
    auto ran = st->Run();
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
  }

  // `extra` is taken by value so that the id and creation time can be put in front. Columns it
  // does not name, time_updated among them, keep the table's defaults.
  void Session(const std::string& id, int64_t created, std::vector<Cell> extra = {}) {
    extra.insert(extra.begin(),
                 {{"id", dbwalk::Value::Text(id)}, {"time_created", dbwalk::Value::Int(created)}});
    Insert("session", extra);
  }
  void Message(const std::string& id, const std::string& session, int64_t created,
               const std::string& data) {
    // The data is stored exactly as given, so a test can also store text that is not JSON.
    Insert("message", {{"id", dbwalk::Value::Text(id)},
                       {"session_id", dbwalk::Value::Text(session)},
                       {"time_created", dbwalk::Value::Int(created)},
                       {"time_updated", dbwalk::Value::Int(created)},
                       {"data", dbwalk::Value::Text(data)}});
  }
  void Part(const std::string& id, const std::string& message, const std::string& session,
            int64_t created, const std::string& data) {
    // Parts are looked up by message id; the caller has to pass the session that the message
    // belongs to.
    Insert("part", {{"id", dbwalk::Value::Text(id)},
                    {"message_id", dbwalk::Value::Text(message)},
                    {"session_id", dbwalk::Value::Text(session)},
                    {"time_created", dbwalk::Value::Int(created)},
                    {"time_updated", dbwalk::Value::Int(created)},
                    {"data", dbwalk::Value::Text(data)}});
  }
  void SessionMessage(const std::string& id, const std::string& session, const std::string& type,
                      int64_t seq, int64_t created, const std::string& data) {
    // These rows are used when the session has no message rows, so a test of them must not add a
    // Message to the same session.
    Insert("session_message", {{"id", dbwalk::Value::Text(id)},
                               {"session_id", dbwalk::Value::Text(session)},
                               {"type", dbwalk::Value::Text(type)},
                               {"seq", dbwalk::Value::Int(seq)},
                               {"time_created", dbwalk::Value::Int(created)},
                               {"time_updated", dbwalk::Value::Int(created)},
                               {"data", dbwalk::Value::Text(data)}});
  }

 private:
  // Declared first because path_ is built from it, and because members go in reverse order: the
  // connection closes before the directory is removed.
  TempDir dir_;
  std::string path_;
  sql::Connection db_;
};

// A failed status can come with sessions, since one session that cannot be built does not stop the
// walk from visiting the others.
struct WalkResult {
  base::Status status;
  std::vector<ParsedSession> sessions;
};

// The empty source path makes the database's own path the source path. The visitor returns Ok for
// each session, so a failure in `status` comes from the walk itself.
inline WalkResult Walk(const std::string& path, const ParseOptions& options = {}) {
  WalkResult r;
  r.status = WalkDatabase(
      path, "",
      [&](ParsedSession s) {
        r.sessions.push_back(std::move(s));
        return base::Ok();
      },
      options);
  return r;
}

// "M <role> | <text>" and "E <type> | <command> | <file> | <text>", in order:
// messages first, then events.
inline std::vector<std::string> Render(const ParsedSession& s) {
  // Empty fields keep their separators, as in "E tool_call |  |  | read", and line feeds in a text
  // stay inside its one entry.
  std::vector<std::string> out;
  for (const schema::Message& m : s.Messages) out.push_back("M " + m.Role + " | " + m.Text);
  for (const schema::Event& e : s.Events) {
    out.push_back("E " + e.Type + " | " + e.Command + " | " + e.FilePath + " | " + e.Text);
  }
  return out;
}

}  // namespace strovia::parsers::opencode::testing
