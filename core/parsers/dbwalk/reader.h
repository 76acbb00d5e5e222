// Reading the known columns of an agent's tables inside the walk's read
// transaction.
//
// Agents add and drop columns between versions, so a reader never names a
// column that the table lacks: it discovers the table's columns first, checks
// the ones it cannot do without, and selects only what it knows. The one
// design serves every agent database; where the agents' readers differ, the
// difference is a field of Config.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/sql/sql.h"
#include "core/parsers/dbwalk/value.h"

namespace strovia::parsers::dbwalk {

struct Config {
  // The agent's name inside every message ("conductor", "Hermes", "opencode",
  // "T3 Code"): "open conductor database: ...".
  std::string_view label;
  // A blank database path is refused with "<label> database path is required"
  // before it is resolved. Off: a blank path resolves to the working
  // directory and fails the file check.
  bool require_path = true;
  // Refuse every path that is not a regular file ("<label> database path is
  // not a regular file"); off: refuse directories only ("<label> database
  // path is a directory").
  bool regular_file_only = true;
  // The connection is tried at once and a failure reads "open <label>
  // database: ..."; on: a database that cannot be opened is reported by the
  // begin step instead.
  bool connect_lazily = false;
  // Probe sqlite_master for each table and wrap inspection failures with the
  // table ("inspect <label> table <t>: ..."); off: inspection failures are
  // returned as they are, and an absent table simply has no columns.
  bool probe_tables = true;
  // Column names lower-cased on discovery and matched against lower-case
  // known names; off: matched exactly as the agent's schema writes them.
  bool lower_case_columns = true;
  // A known column that the table lacks is selected as "NULL AS <name>" and is
  // a NULL key of every row; off: it is left out of the statement and the rows.
  bool select_missing_as_null = false;
  // A missing required table is reported as "parse <label> database: missing
  // <t> table"; off: by its first required column.
  bool name_missing_tables = true;
  // Blob values become the text of their bytes when loaded; off: kept as bytes.
  bool blobs_as_text = true;
};

// One table a reader needs. Names are constants of the reader, never input.
struct Table {
  std::string_view name = {};
  std::vector<std::string_view> known = {};     // loaded, in this order
  std::vector<std::string_view> required = {};  // must exist, checked in this order
  std::vector<std::string_view> order = {};     // ORDER BY, those the table has
  std::string_view filter = {};                 // constant WHERE clause; may be empty
};

// The names of a table's columns now; empty when the table is absent.
using ColumnSet = std::set<std::string, std::less<>>;

// `name` in double quotes, each double quote inside doubled.
std::string QuoteIdentifier(std::string_view name);
// QuoteIdentifier of each, joined with ", "; empty for an empty list.
std::string QuoteIdentifiers(const std::vector<std::string_view>& names);

// Valid only inside the walk's read transaction (the walk hands one to the
// reader's load function). Not thread-safe.
class Reader {
 public:
  Reader(const Config& config, sql::Connection& db) : config_(config), db_(db) {}

  base::Result<ColumnSet> TableColumns(std::string_view table);
  // The malformed error for the first required table or column that
  // `columns` lacks; OK when all are there.
  base::Status Require(const Table& table, const ColumnSet& columns) const;
  // Every row of the table's known columns, in statement order. No statement
  // runs when the table has none of them (unless missing ones are selected
  // as NULL). Failures are the database's, unwrapped: callers add the table's
  // own message.
  base::Result<std::vector<Row>> LoadKnownRows(const Table& table, const ColumnSet& columns);
  // The SELECT that LoadKnownRows runs; empty when it runs none.
  std::string SelectStatement(const Table& table, const ColumnSet& columns) const;

 private:
  std::string Select(const Table& table, const ColumnSet& columns, Columns* keys) const;

  const Config& config_;
  sql::Connection& db_;
};

}  // namespace strovia::parsers::dbwalk
