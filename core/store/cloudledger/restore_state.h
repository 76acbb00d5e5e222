// Progress of restores from the cloud: one manifest row per restore and one
// staging row per artifact generation it downloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/sqlite/not_found.h"
#include "core/store/sqlite/reader.h"

namespace strovia::sqlite {

// One local restore from a cloud restore manifest.
struct RestoreManifestState {
  std::string ID;                // required: the restore's id
  std::string RemoteManifestID;  // required
  std::string State;             // required
  std::string Scope;             // JSON text, stored as given ("" stays "")
  std::string ErrorCode;
  base::Time CreatedAt;  // zero: now; the first write's value is kept
  base::Time UpdatedAt;  // zero: CreatedAt
  base::Time ExpiresAt;  // required
};

// One artifact generation downloaded by a restore.
// Invariant: 0 <= ReceivedBytes <= ByteLength.
struct RestoreStagingState {
  std::string RestoreID;    // required; names a RestoreManifestState
  std::string ArtifactID;   // required
  uint64_t Generation = 0;  // required, not 0
  std::string Path;         // required: the staging file
  int64_t ByteLength = 0;
  int64_t ReceivedBytes = 0;
  std::string Checksum;
  std::string State;  // required
  std::string ErrorCode;
  base::Time UpdatedAt;  // zero: now
};

// Inserts the manifest row, or updates every column but the creation time.
base::Status UpsertRestoreManifestState(Store& store, const RestoreManifestState& state);
// ErrNotFound (wrapped) when absent, and so for the staging lookups below.
base::Result<RestoreManifestState> GetRestoreManifestState(Store& store, const std::string& id);
// Ids of manifests that expire at or before `now`, by id.
base::Result<std::vector<std::string>> ListExpiredRestoreManifests(Store& store,
                                                                   const base::Time& now);
// Deletes the manifest and, with it, its staging rows; "" does nothing.
base::Status DeleteRestoreState(Store& store, const std::string& id);
// In a write transaction (a restore's group, whose rows commit with the
// session's), or as a write of its own (a unit of one).
base::Status UpsertRestoreStagingState(Tx& tx, const RestoreStagingState& state);
base::Status UpsertRestoreStagingState(Store& store, const RestoreStagingState& state);
base::Result<RestoreStagingState> GetRestoreStagingState(Reader read, const std::string& restore_id,
                                                         const std::string& artifact_id,
                                                         uint64_t generation);
// The most recently updated row of any restore with that artifact,
// generation and checksum, whatever its state.
base::Result<RestoreStagingState> FindRestoreStagingState(Store& store,
                                                          const std::string& artifact_id,
                                                          uint64_t generation,
                                                          const std::string& checksum);
// Whether a restore other than restore_id stages a file at exactly path.
base::Result<bool> RestoreStagingPathInUse(Store& store, const std::string& restore_id,
                                           const std::string& path);
// One restore's rows by artifact id, then generation.
base::Result<std::vector<RestoreStagingState>> ListRestoreStagingStates(
    Store& store, const std::string& restore_id);
// Deletes one restore's staging rows, keeping the manifest; "" does nothing.
base::Status DeleteRestoreStagingState(Store& store, const std::string& restore_id);

}  // namespace strovia::sqlite
