/*
 * Turns a table description into rows in three steps: TableColumns finds which columns exist,
 * Require rejects a table lacking essential ones, and LoadKnownRows selects and converts the rest.
 * The caller carries the ColumnSet from the first step to the other two. Statement text comes from
 * Select alone, so SelectStatement shows the same SQL that LoadKnownRows executes.
 */
#include "core/parsers/dbwalk/reader.h"

#include "core/base/text.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::dbwalk {
namespace {

// Texts are made valid UTF-8 as they are read: the snapshot of a row can
// only hold valid text, and its replay must read what the walk read.
std::string ValidText(std::string_view s) {
  return base::ValidUTF8(s) ? std::string(s) : base::SanitizeUTF8(s);
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling keeps a quote inside the name from ending the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string QuoteIdentifiers(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteIdentifier(names[i]);
  }
  return out;
}

base::Result<ColumnSet> Reader::TableColumns(std::string_view table) {
  // Adds the table's name to a failure only when probing is on; otherwise the database's error
  // passes through unchanged. The flag tells a failed column listing from a failed existence
  // probe.
  auto wrap = [&](const base::Error& err, bool columns_step) -> base::Error {
    if (!config_.probe_tables) return err;
    if (columns_step) return base::Wrapf(err, "inspect {} table {} columns", config_.label, table);
    return base::Wrapf(err, "inspect {} table {}", config_.label, table);
  };
  if (config_.probe_tables) {
    auto probe =
        db_.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1");
    if (!probe) return base::Fail(wrap(probe.error(), false));
    probe->BindText(1, table);
    auto found = probe->Step();
    if (!found) return base::Fail(wrap(found.error(), false));
    // Absence is not an error here. The empty set is what Require later recognises as a missing
    // table.
    if (!*found) return ColumnSet{};
  }
  auto info = db_.Prepare("PRAGMA table_info(" + QuoteIdentifier(table) + ")");
  if (!info) return base::Fail(wrap(info.error(), true));
  ColumnSet columns;
  while (true) {
    auto more = info->Step();
    if (!more) return base::Fail(wrap(more.error(), true));
    if (!*more) break;
    // (cid, name, type, notnull, dflt_value, pk): only the name matters here.
    std::string_view name = info->ColumnText(1);
    // The name goes into the set as its own string, because SQLite's column text does not outlive
    // the next step.
    columns.insert(config_.lower_case_columns ? base::ToLower(name) : std::string(name));
  }
  return columns;
}

base::Status Reader::Require(const Table& table, const ColumnSet& columns) const {
  // With this setting an empty set fails even for a table that lists no required columns. Without
  // it, an absent table fails at its first required column, or passes if it has none.
  if (config_.name_missing_tables && columns.empty()) {
    return base::Fail(
        MalformedErrorf("parse {} database: missing {} table", config_.label, table.name));
  }
  for (std::string_view column : table.required) {
    if (!columns.contains(column)) {
      return base::Fail(MalformedErrorf("parse {} database: {} table missing {} column",
                                        config_.label, table.name, column));
    }
  }
  return base::Ok();
}

std::string Reader::SelectStatement(const Table& table, const ColumnSet& columns) const {
  return Select(table, columns, nullptr);
}

// Adds to keys, when given, exactly one name per selected expression and in the same order, so
// that result column i belongs to key i. If "a" and "b" are known and the table has only "b", the
// list is NULL AS "a", "b" with both keys when missing columns are selected as NULL, and just "b"
// with one key otherwise.
std::string Reader::Select(const Table& table, const ColumnSet& columns, Columns* keys) const {
  std::string select;
  bool any = false;
  for (std::string_view column : table.known) {
    bool present = columns.contains(column);
    if (!present && !config_.select_missing_as_null) continue;
    if (!select.empty()) select += ", ";
    if (keys != nullptr) keys->emplace_back(column);
    if (present) {
      select += QuoteIdentifier(column);
      any = true;
    } else {
      select += "NULL AS " + QuoteIdentifier(column);
    }
  }
  if (!any && !config_.select_missing_as_null) return {};
  std::string sql = "SELECT " + select + " FROM " + QuoteIdentifier(table.name);
  if (!table.filter.empty()) sql += " WHERE " + std::string(table.filter);
  std::vector<std::string_view> order;
  // Columns the table lacks are left out of the ordering, since naming them would make the
  // statement fail. If none remain, there is no ORDER BY and the row order is up to SQLite.
  for (std::string_view column : table.order) {
    if (columns.contains(column)) order.push_back(column);
  }
  if (!order.empty()) sql += " ORDER BY " + QuoteIdentifiers(order);
  return sql;
}

base::Result<std::vector<Row>> Reader::LoadKnownRows(const Table& table, const ColumnSet& columns) {
  // Rows are keyed by the known names as the reader spells them, whatever
  // the letter case of the agent's schema.
  auto keys = std::make_shared<Columns>();
  std::string sql = Select(table, columns, keys.get());
  std::vector<Row> rows;
  if (sql.empty()) return rows;
  sql::Statement st = TRY(db_.Prepare(sql));
  // All rows share this one list of names instead of each holding a copy; it must not change once
  // the first row is built.
  std::shared_ptr<const Columns> shared = keys;
  const int n = static_cast<int>(keys->size());
  while (TRY(st.Step())) {
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
      // The type is asked for every cell, not once per column, because SQLite lets one column hold
      // values of different types from row to row.
      switch (st.ColumnType(i)) {
        case sql::Type::kNull:
          values.emplace_back();
          break;
        case sql::Type::kInteger:
          values.push_back(Value::Int(st.ColumnInt64(i)));
          break;
        case sql::Type::kFloat:
          values.push_back(Value::Float(st.ColumnDouble(i)));
          break;
        case sql::Type::kText:
          values.push_back(Value::Text(ValidText(st.ColumnText(i))));
          break;
        case sql::Type::kBlob:
          // Blobs read as text get the same UTF-8 repair as text cells, whereas blobs kept as
          // bytes are stored unaltered.
          values.push_back(config_.blobs_as_text ? Value::Text(ValidText(st.ColumnBlob(i)))
                                                 : Value::Bytes(std::string(st.ColumnBlob(i))));
          break;
      }
    }
    rows.emplace_back(shared, std::move(values));
  }
  return rows;
}

}  // namespace strovia::parsers::dbwalk
