// Internals of the archive's layout that the families of tables use: the
// full-text rows kept under the chunks' row ids, and the migrations of the
// tables that sit beside the numbered schema.
#pragma once

#include "core/base/error.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite::internal {

// Rebuilds the full-text rows once per archive, on the caller's connection
// (inside its transaction), before a family writes chunks.
base::Status EnsureFTSAlignedOn(Store& store, Conn& conn);
// Reads the full-text rows from the chunks rather than from a copy of the
// text, moving an archive of the older layout over once. (fts.cpp)
base::Status MigrateFTSLayout(Conn& conn);

// Narrows an earlier archive's index of events by risk to the risky events,
// when the write lock is free at once. (migrations.cpp)
void NarrowRiskIndex(Conn& conn);
// Creates the record table and its triggers (idempotent).
base::Status MigrateChunkSecrets(Conn& conn);
// Creates the table of each session's secrets and its triggers
// (idempotent).
base::Status MigrateSessionSecrets(Conn& conn);
// Marks stale every block that holds an embedding, in the caller's write
// transaction: archives written before the copy existed get one, built by
// later writes. Failure: "mark vector blocks: %w".
base::Status MarkAllVectorBlocksStale(Conn& conn);

}  // namespace strovia::sqlite::internal
