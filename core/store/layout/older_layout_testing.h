// An archive of the layout the releases before each session's secrets had a
// row (and each chunk's record its rules) left behind: what a writer of this
// build adds to it, for tests of readers that find such an archive.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/sql/sql.h"

namespace strovia::sqlite::testing {

// Turns an archive of this build's layout into the older one, on a
// connection of its own (outside any store): the sessions' rows, the
// records' rules and the import states' kinds of copy go, with every
// trigger and index that names them.
inline base::Status MakeOlderLayout(sql::Connection& db) {
  std::vector<std::string> triggers;
  {
    auto st = TRY(db.Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND (sql LIKE '%session_secrets%' "
        "OR sql LIKE '%rules_version%')"));
    while (TRY(st.Step())) triggers.emplace_back(st.ColumnText(0));
  }
  // The names are the archive's own, made by this build's migrations.
  for (const std::string& t : triggers) TRY(db.Exec("DROP TRIGGER \"" + t + "\""));
  return db.Exec(
      "DROP INDEX idx_chunk_secrets_unversioned;"
      "DROP TABLE session_secrets;"
      "ALTER TABLE chunk_secrets DROP COLUMN rules_version;"
      "ALTER TABLE import_state DROP COLUMN copy_kind;"
      "DELETE FROM store_meta WHERE k = 'layout_checked'");
}

// What a writer says it adds to such an archive, before the triggers it
// makes again.
inline constexpr char kOlderLayoutGaps[] =
    "table session_secrets, column import_state.copy_kind, column chunk_secrets.rules_version, "
    "1 index";

}  // namespace strovia::sqlite::testing
