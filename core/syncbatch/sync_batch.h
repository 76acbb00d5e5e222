// Sync batches over the archive: planning one over the canonical, redacted
// view of every syncable session, recording it in the sync queue, and
// building the wire request for it. Above the store: the store keeps the
// queue's rows, this package turns the archive into the cloud's records.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/sqlite/not_found.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::sqlite {

// Plans one batch over the redacted view of every syncable session (not
// excluded, not restored from cloud records): empty when the view holds no
// session and no chunk. An entry already uploaded or rejected for the same
// view comes back as stored; otherwise a fresh "planned" entry replaces any
// row of that id.
base::Result<std::vector<SyncQueueEntry>> PlanSyncQueue(Store& store);
// The batch of a planned entry; fails with "sync view changed after
// planning: planned %q, current %q" when the archive's view moved on. A
// blank client id becomes "local". Stores nothing.
base::Result<syncmodel::BatchRequest> BuildSyncBatch(Store& store, const SyncQueueEntry& entry,
                                                     std::string_view client_id);

}  // namespace strovia::sqlite
