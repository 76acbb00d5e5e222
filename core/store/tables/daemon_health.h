// The daemon's status row and the labels of the archive's machines
// (records in archive_state.h).
#pragma once

#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite/archive_state.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// Writes the whole row in one statement (defaults: see DaemonHealth).
base::Status UpsertDaemonHealth(Store& store, const DaemonHealth& health);
// The row "local"; ErrNotFound (wrapped) when the daemon never wrote it.
base::Result<DaemonHealth> GetDaemonHealth(Store& store);
// Stores each entry's label under its id in one transaction; entries with
// a blank id or label are skipped. Only ID and Label are read.
base::Status RememberMachineLabels(Store& store, const std::vector<LocalMachine>& machines);
// One entry per machine id that sessions carry, by id.
base::Result<std::vector<LocalMachine>> LocalMachines(Store& store);

}  // namespace strovia::sqlite
