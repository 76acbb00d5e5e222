// Digests of completed session imports (records in archive_state.h).
#pragma once

#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/archive_state.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// Records (or replaces) the digest of a session that exists; an absent
// session records nothing.
base::Status RecordSessionImportDigest(Tx& tx, const SessionImportDigest& digest);
// The same in a transaction of its own.
base::Status RecordSessionImportDigest(Store& store, const SessionImportDigest& digest);
// The recorded digests of one source type, by session id.
base::Result<std::vector<SessionImportDigest>> ListSessionImportDigests(
    Store& store, std::string_view source_type);
base::Result<std::vector<SessionImportDigest>> ListSessionImportDigests(
    Tx& tx, std::string_view source_type);
// The recorded digest of one session (ErrNotFound when none is): whoever
// writes the session's rows drops it, so a record read twice unchanged
// tells that nothing wrote them between the two reads.
base::Result<SessionImportDigest> GetSessionImportDigest(Store& store, std::string_view session_id);
base::Result<SessionImportDigest> GetSessionImportDigest(Tx& tx, std::string_view session_id);

}  // namespace strovia::sqlite
