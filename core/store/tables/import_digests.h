// Digests of completed session imports (records in archive_state.h).
#pragma once

#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/archive_state.h"
#include "core/store/sqlite/not_found.h"
#include "core/store/sqlite/reader.h"

namespace strovia::sqlite {

// Records (or replaces) the digest of a session that exists; an absent
// session records nothing.
base::Status RecordSessionImportDigest(Tx& tx, const SessionImportDigest& digest);
// The recorded digests of one source type, by session id.
base::Result<std::vector<SessionImportDigest>> ListSessionImportDigests(
    Reader read, std::string_view source_type);
// The recorded digest of one session (ErrNotFound when none is): whoever
// writes the session's rows drops it, so a record read twice unchanged
// tells that nothing wrote them between the two reads.
base::Result<SessionImportDigest> GetSessionImportDigest(Reader read, std::string_view session_id);

}  // namespace strovia::sqlite
