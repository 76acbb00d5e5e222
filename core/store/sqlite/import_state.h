// How far capture got with each source file, and why files failed to
// parse (records in archive_state.h).
#pragma once

#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/archive_state.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// Inserts or replaces the state of (type, path); a zero time becomes now.
base::Status UpsertImportState(Store& store, const ImportState& state);
// ErrNotFound (wrapped) when the source was never recorded.
base::Result<ImportState> GetImportState(Store& store, std::string_view source_type,
                                         std::string_view source_path);
// By source type, then path.
base::Result<std::vector<ImportState>> ListImportStates(Store& store);
// The states of the files whose imports wrote the session, by source type
// then path.
base::Result<std::vector<ImportState>> ListImportStatesOfSession(Store& store,
                                                                 std::string_view session_id);
base::Status UpsertImportFailure(Store& store, const ImportFailure& failure);
// Deleting an absent failure succeeds.
base::Status DeleteImportFailure(Store& store, std::string_view source_type,
                                 std::string_view source_path);
// By source type, then path.
base::Result<std::vector<ImportFailure>> ListImportFailures(Store& store);

}  // namespace strovia::sqlite
