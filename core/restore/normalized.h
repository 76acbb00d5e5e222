// Restoring one session that the cloud holds only as normalized records (a
// "normalized_only" or "backfill_available" entry of a restore manifest),
// from the cloud's snapshot of that session.
//
//   syncrestore::ArchiveStore archive(*store);
//   auto result = restore::ApplyNormalized(ctx, &archive, entry.Session.value(), snapshot);
//
// Unlike a pull, this writes the whole session (its messages, chunks with
// their full-text rows, and findings) in one archive transaction or not at
// all, and never changes different local history. The session is marked
// "restore_classification" = "normalized_only" and stamped with
// "restore_snapshot_hash", the hash of the snapshot, so restoring the same
// snapshot again writes nothing.
//
// Refusals, all before anything is written (callers count them as
// conflicts and go on with the next entry):
//  - "incomplete normalized session": more pages to come, or not exactly one
//    session record;
//  - "normalized session identity mismatch": the record's id, machine,
//    source type and source session id are not exactly the manifest's;
//  - "duplicate normalized message|chunk|finding", "foreign normalized
//    message|chunk|finding": a repeated id (or message sequence number), or a
//    record of another session;
//  - "incomplete normalized messages": the record's message count is not the
//    number of message records;
//  - "normalized restore conflict": the stored session has another machine,
//    source type or source session id;
//  - "normalized restore conflict: existing history differs": the stored
//    session was restored from another snapshot, or was captured here with
//    another content hash, message count or update time.
// A stored session that matches (same snapshot hash, or captured or pulled
// with the same non-blank content hash, message count and update instant) is
// left alone: an empty result and no error. A session that an earlier pull
// wrote (syncrestore::SessionPull) and that differs is the one stored
// session this replaces: its rows give way in the same transaction. Other failures are the store's
// or the record conversions' own, unchanged.
//
// Thread safety: no state. Another process may import the same session
// between the read and the write; the write then fails ("restore conflict:
// existing sessions row") instead of overwriting.
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/restore/records.h"
#include "core/syncmodel/syncmodel.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::restore {

// `archive` is the archive as an import target (syncrestore::ArchiveStore);
// a missing one fails with "store is required".
base::Result<syncrestore::SnapshotImportResult> ApplyNormalized(
    const base::Context& ctx, syncrestore::Store* archive, const LegacySession& session,
    const syncmodel::Snapshot& snapshot);

namespace internal {

// The snapshot's compact JSON wire form with the server watermark emptied,
// hashed with SHA-256: 64 lower-case hex digits. Stored with every restored
// session, so these bytes must not change from one release to the next.
base::Result<std::string> snapshotHash(const syncmodel::Snapshot& snapshot);

}  // namespace internal
}  // namespace strovia::restore
