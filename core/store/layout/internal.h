// Internals of the archive's layout that the families of tables use: the
// full-text rows kept under the chunks' row ids, and the migrations of the
// tables that sit beside the numbered schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite::internal {

// Rebuilds the full-text rows once per archive, on the caller's connection
// (inside its transaction), before a family writes chunks.
base::Status EnsureFTSAlignedOn(Store& store, Conn& conn);
// Reads the full-text rows from the chunks rather than from a copy of the
// text, moving an archive of the older layout over once. (fts.cpp)
base::Status MigrateFTSLayout(Conn& conn);
// The view the full-text index reads its rows through, and whether the
// archive keeps the older layout without it (fts.cpp).
std::string_view FTSSourceViewStatement();
base::Result<bool> FTSLayoutIsOld(Conn& conn);

// Narrows an earlier archive's index of events by risk to the risky events,
// when the write lock is free at once. (migrations.cpp)
void NarrowRiskIndex(Conn& conn);
// Creates the record table and its triggers (idempotent).
base::Status MigrateChunkSecrets(Conn& conn);
// The statements of the two migrations below, in the order they run.
std::vector<std::string_view> ChunkSecretsStatements();
std::vector<std::string_view> SessionSecretsStatements();
// Creates the table of each session's secrets and its triggers
// (idempotent).
base::Status MigrateSessionSecrets(Conn& conn);
// Marks stale every block that holds an embedding, in the caller's write
// transaction: archives written before the copy existed get one, built by
// later writes. Failure: "mark vector blocks: %w".
base::Status MarkAllVectorBlocksStale(Conn& conn);

// What an archive lacks of this build's layout, found by reading alone: what
// a writer's migration would add, and what a reader that takes the archive
// as it is must do without. (layout_gaps.cpp)
struct LayoutGaps {
  struct Object {
    std::string type;  // "table", "index", "trigger" or "view"
    std::string name;
    std::string statement;  // the statement that makes it
    size_t name_at = 0;     // where the name stands in `statement`
  };
  struct Column {
    std::string table;
    std::string name;
    std::string declaration;
  };
  // An archive without any of the schema's tables: a new file.
  bool fresh = false;
  std::vector<Object> objects;
  std::vector<Column> columns;

  bool empty() const { return objects.empty() && columns.empty(); }
  // "table session_secrets, column chunk_secrets.rules_version, 5 triggers,
  // 1 index": tables and columns by name, the rest counted.
  std::string Describe() const;
};
base::Result<LayoutGaps> FindLayoutGaps(Conn& conn);

// Lets a connection read an archive with `gaps` as if it had this build's
// layout, writing nothing to it: each missing table is an empty one in a
// database of the connection's own (found after the archive's, so that a
// table the archive gains later is read from the archive), each missing
// column its default in a view of the connection's own over the archive's
// table. Fails for what cannot be stood in for this way (a view the
// full-text index reads through).
base::Status StandInForGaps(Conn& conn, const LayoutGaps& gaps);

}  // namespace strovia::sqlite::internal
