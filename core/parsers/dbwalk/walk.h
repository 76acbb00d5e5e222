// The read-only walk of an agent's SQLite database, shared by every database
// parser.
//
// One walk: check the path, open the database read-only (mode=ro, query_only,
// defensive, trusted_schema off, busy timeout 5000 ms, one connection), read
// every table the parser needs inside one read transaction so that all rows
// come from one state of the database while the agent goes on writing,
// release the transaction and close, and only then build the sessions one by
// one and hand each to the visitor. No lock of ours is held while the visitor
// works. The database is never written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/parsers/dbwalk/reader.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::dbwalk {

// What the sessions of one walk share.
struct WalkInfo {
  std::string database_path;  // absolute and cleaned
  // The given source path made absolute (as given when that fails); the
  // database path when the given one is blank.
  std::string source_path;
  int64_t parse_offset = 0;  // DatabaseSize after the read transaction
};

// Loads every table inside the read transaction and returns the number of
// sessions loaded. Its failure is returned unchanged.
using LoadFn = std::function<base::Result<size_t>(Reader&)>;
// Builds the i-th session (0-based) from what LoadFn kept.
using BuildFn = std::function<base::Result<ParsedSession>(size_t index, const WalkInfo& info)>;
// (done, total); may be empty.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;
// Asked before the i-th session is built: true passes over it (neither built
// nor visited; progress still counts it). May be empty.
using SkipFn = std::function<bool(size_t index, const WalkInfo& info)>;

// The whole walk. Failures, with L the config's label:
//   "L session visitor is required", "L database path is required",
//   "resolve L database path: %w", "stat L database: %w",
//   "L database path is not a regular file" / "L database path is a directory",
//   "open L database: %w", "begin L read transaction: %w",
//   "release L read transaction: %w", and LoadFn's failure unchanged: nothing
//   has been visited then.
// A visitor error ends the walk and is returned unchanged. A session that
// fails to build costs only itself: the walk goes on with the others and
// returns the first such failure at the end, so that a malformed row is still
// reported (and quarantined) without hiding the rest of the database.
// Progress, when given: (0, n) before the first session, then (i, n) after
// the i-th session was visited or skipped.
base::Status Walk(const Config& config, std::string_view database_path,
                  std::string_view source_path, const SessionVisitor& visitor,
                  const ProgressFn& progress, const LoadFn& load, const BuildFn& build,
                  const SkipFn& skip = nullptr);

}  // namespace strovia::parsers::dbwalk
