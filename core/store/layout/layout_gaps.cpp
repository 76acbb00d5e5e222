// What an archive lacks of this build's layout, and how a reader does
// without it.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "core/base/text.h"
#include "core/store/layout/internal.h"
#include "core/store/layout/schema_sql.h"

namespace strovia::sqlite::internal {

namespace {

// The database of a connection's own that holds the empty tables standing
// in for those the archive lacks.
constexpr char kStandIns[] = "strovia_stand_in";

// What one schema statement creates. `name_at` is the offset of the name within that statement,
// kept so that StandInForGaps can put a database name in front of it.
struct Made {
  std::string type;
  std::string name;
  size_t name_at = 0;
};

// What a "CREATE ... IF NOT EXISTS <name>" statement makes; none for any
// other statement (a DROP).
std::optional<Made> WhatItMakes(std::string_view statement) {
  constexpr std::string_view kCreate = "CREATE ";
  constexpr std::string_view kIfNotExists = " IF NOT EXISTS ";
  if (!base::HasPrefix(statement, kCreate)) return std::nullopt;
  const size_t at = statement.find(kIfNotExists);
  if (at == std::string_view::npos) return std::nullopt;
  // The words between the two markers are the kind, so "CREATE VIRTUAL TABLE IF NOT EXISTS t"
  // gives "VIRTUAL TABLE". A kind not listed below yields none, and FindLayoutGaps then passes
  // over the statement.
  const std::string_view kind = statement.substr(kCreate.size(), at - kCreate.size());
  Made made;
  // sqlite_master lists a virtual table with type "table" too.
  if (kind == "TABLE" || kind == "VIRTUAL TABLE") {
    made.type = "table";
  } else if (kind == "INDEX") {
    made.type = "index";
  } else if (kind == "TRIGGER") {
    made.type = "trigger";
  } else if (kind == "VIEW") {
    made.type = "view";
  } else {
    return std::nullopt;
  }
  // For "CREATE TABLE IF NOT EXISTS session_secrets (", `at` is 12 and the marker is 15 long, so
  // the name starts at 27 and ends before 42.
  made.name_at = at + kIfNotExists.size();
  size_t end = made.name_at;
  // The name ends at the first other character, so schema statements must give it unquoted and
  // without a database prefix.
  auto in_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (end < statement.size() && in_name(statement[end])) ++end;
  made.name = std::string(statement.substr(made.name_at, end - made.name_at));
  return made;
}

// A table and the columns that migrations add to it with ALTER TABLE. A column added there but not
// listed here would go unnoticed by a reader.
struct ColumnTable {
  std::string_view name;
  std::span<const AddedColumn> columns;
};
constexpr ColumnTable kColumnTables[] = {
    {"import_state", kImportStateColumns},
    {"artifact_uploads", kArtifactUploadColumns},
    {"chunk_secrets", kChunkSecretsColumns},
};

base::Result<std::map<std::string, std::string>> SchemaObjects(Conn& conn) {
  auto st = conn.db().Prepare("SELECT name, type FROM main.sqlite_master");
  if (!st) return base::Fail(base::Wrap(st.error(), "inspect schema"));
  std::map<std::string, std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "inspect schema"));
    if (!*row) return out;
    out.emplace(std::string(st->ColumnText(0)), std::string(st->ColumnText(1)));
  }
}

// The archive's own columns of `table` (never a stand-in's).
base::Result<std::vector<std::string>> MainColumns(Conn& conn, std::string_view table) {
  auto st = conn.db().Prepare(fmt::format("PRAGMA main.table_info({})", table));
  if (!st) return base::Fail(base::Wrapf(st.error(), "inspect {} columns", table));
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrapf(row.error(), "inspect {} columns", table));
    if (!*row) return out;
    // table_info gives the column's name in its second field, after its position.
    out.emplace_back(st->ColumnText(1));
  }
}

std::string Counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The value a column added with `declaration` reads as in rows written
// before it: its DEFAULT, or NULL.
std::string DefaultOf(std::string_view declaration) {
  // Everything after "DEFAULT " is taken, so that clause must come last: "TEXT NOT NULL DEFAULT
  // ''" gives "''".
  constexpr std::string_view kDefault = "DEFAULT ";
  const size_t at = declaration.find(kDefault);
  if (at == std::string_view::npos) return "NULL";
  return std::string(base::TrimSpace(declaration.substr(at + kDefault.size())));
}

}  // namespace

std::string LayoutGaps::Describe() const {
  std::vector<std::string> parts;
  std::map<std::string, size_t> counts;
  for (const Object& o : objects) {
    if (o.type == "table") {
      parts.push_back("table " + o.name);
    } else {
      ++counts[o.type];
    }
  }
  for (const Column& c : columns) parts.push_back(fmt::format("column {}.{}", c.table, c.name));
  // Looking up a kind that was not counted gives 0, which leaves it out of the text.
  if (size_t n = counts["index"]) parts.push_back(Counted(n, "index", "indexes"));
  if (size_t n = counts["trigger"]) parts.push_back(Counted(n, "trigger", "triggers"));
  if (size_t n = counts["view"]) parts.push_back(Counted(n, "view", "views"));
  return base::Join(parts, ", ");
}

// Objects are compared by name alone: one that stands under the same name with an older definition
// is no gap. NarrowRiskIndex and ReplaceMessageTrigger read the stored SQL for that.
base::Result<LayoutGaps> FindLayoutGaps(Conn& conn) {
  const std::map<std::string, std::string> present = TRY(SchemaObjects(conn));
  LayoutGaps gaps;
  // The sessions table alone decides this; OpenToRead migrates a fresh file instead of standing in
  // for its gaps.
  gaps.fresh = !present.contains("sessions");
  std::vector<std::string_view> statements(kSchemaStatements.begin(), kSchemaStatements.end());
  // An archive of the older full-text layout gets its view only with the
  // move away from it, which is no part of opening.
  if (!TRY(FTSLayoutIsOld(conn))) statements.push_back(FTSSourceViewStatement());
  for (std::string_view s : ChunkSecretsStatements()) statements.push_back(s);
  for (std::string_view s : SessionSecretsStatements()) statements.push_back(s);
  for (std::string_view statement : statements) {
    std::optional<Made> made = WhatItMakes(statement);
    if (!made || present.contains(made->name)) continue;
    gaps.objects.push_back({made->type, made->name, std::string(statement), made->name_at});
  }
  for (const ColumnTable& table : kColumnTables) {
    const std::vector<std::string> have = present.contains(std::string(table.name))
                                              ? TRY(MainColumns(conn, table.name))
                                              : std::vector<std::string>{};
    for (const AddedColumn& col : table.columns) {
      if (std::find(have.begin(), have.end(), col.name) != have.end()) continue;
      gaps.columns.push_back(
          {std::string(table.name), std::string(col.name), std::string(col.declaration)});
    }
  }
  return gaps;
}

// Attached databases and temporary views belong to one connection, so OpenToRead also registers
// this as the setup for the pool's connections.
base::Status StandInForGaps(Conn& conn, const LayoutGaps& gaps) {
  auto exec = [&conn](const std::string& sql) -> base::Status {
    base::Status st = conn.db().Exec(sql);
    if (!st) return base::Fail(base::Wrap(st.error(), "read older layout"));
    return base::Ok();
  };
  // Tells both whether the database is attached yet and which tables are ours to alter.
  std::vector<std::string> stood_in;
  for (const LayoutGaps::Object& o : gaps.objects) {
    if (o.type == "view") {
      return base::Fail(base::Errorf(
          "read older layout: the archive lacks the view {} that its full-text index reads "
          "through; it is made when a command that writes opens the archive",
          o.name));
    }
    if (o.type != "table") continue;  // an index or a trigger changes no read
    // Attached with the first missing table only, since a second ATTACH under the same name would
    // fail.
    if (stood_in.empty()) TRY(exec(fmt::format("ATTACH DATABASE ':memory:' AS {}", kStandIns)));
    std::string statement = o.statement;
    // Gives "CREATE TABLE IF NOT EXISTS strovia_stand_in.session_secrets (". Without the prefix
    // the table would be created in the archive itself.
    statement.insert(o.name_at, std::string(kStandIns) + ".");
    TRY(exec(statement));
    stood_in.push_back(o.name);
  }
  // Grouped so that a table lacking several columns gets one view; a second view of the same name
  // would be refused.
  std::map<std::string, std::vector<const LayoutGaps::Column*>> by_table;
  for (const LayoutGaps::Column& c : gaps.columns) by_table[c.table].push_back(&c);
  for (const auto& [table, columns] : by_table) {
    if (std::find(stood_in.begin(), stood_in.end(), table) != stood_in.end()) {
      for (const LayoutGaps::Column* c : columns) {
        TRY(exec(fmt::format("ALTER TABLE {}.{} ADD COLUMN {} {}", kStandIns, table, c->name,
                             c->declaration)));
      }
      continue;
    }
    // The archive's rows with the columns they lack, under the table's own
    // name: the connection's temporary views are found before the archive's
    // tables.
    std::string select = "SELECT *";
    // A missing rules_version declared with DEFAULT '' makes this "SELECT *, '' AS rules_version".
    for (const LayoutGaps::Column* c : columns) {
      select += fmt::format(", {} AS {}", DefaultOf(c->declaration), c->name);
    }
    // `main.` is needed here: the bare name would resolve to the view being defined and make it
    // circular.
    TRY(exec(fmt::format("CREATE TEMP VIEW {} AS {} FROM main.{}", table, select, table)));
  }
  return base::Ok();
}

}  // namespace strovia::sqlite::internal
