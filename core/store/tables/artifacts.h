// Artifacts of sessions: raw sources, attachments and their blobs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/not_found.h"
#include "core/store/sqlite/reader.h"

namespace strovia::sqlite {

// Inserts or replaces artifacts by id in the caller's transaction, which a
// failure leaves with part of them written.
base::Status UpsertArtifacts(Tx& tx, const std::vector<schema::Artifact>& artifacts);
// The same as a write of its own (a unit of one): all or nothing.
base::Status UpsertArtifacts(Store& store, const std::vector<schema::Artifact>& artifacts);
// ErrNotFound (wrapped, "not found: artifact %q") when no artifact has the id.
base::Result<schema::Artifact> GetArtifact(Reader read, const std::string& id);
// The session's artifacts by id.
base::Result<std::vector<schema::Artifact>> ListArtifacts(Reader read,
                                                          const std::string& session_id);
// Artifacts whose metadata "raw_mutable" is "true", by id.
base::Result<std::vector<schema::Artifact>> ListMutableRawArtifacts(Reader read);
// Raw-source artifacts ("kind" "raw_source") of sessions of that source
// type, oldest first, then by id.
base::Result<std::vector<schema::Artifact>> ListRawSourceArtifactsBySource(
    Reader read, std::string_view source_type);
// Every non-empty artifact local path and import-failure blob path, once
// each, in no particular order.
base::Result<std::vector<std::string>> ListReferencedBlobPaths(Reader read);
// Artifacts with a remote key.
base::Result<int64_t> CountRemoteArtifacts(Reader read);

}  // namespace strovia::sqlite
