// Sessions kept out of cloud sync: the "local_only" sync policy.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// The ids of sessions kept out of cloud sync ("local_only").
base::Result<std::set<std::string>> ListSyncExcludedSessionIDs(Store& store);
// Makes the excluded set equal to the ids (trimmed, blanks and duplicates
// dropped). An id that names no session fails with ErrNotFound (wrapped)
// and the old set is kept; an empty list clears every exclusion.
base::Status ReplaceSyncExcludedSessions(Store& store, const std::vector<std::string>& session_ids);

}  // namespace strovia::sqlite
