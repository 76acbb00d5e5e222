// Blob maintenance: turns settled raw snapshots into ordinary
// content-addressed blobs, then clears the blob directory of files that no
// artifact and no import failure references any more.
//
// A raw snapshot is the mutable per-session copy of a transcript that the
// importer grows by appending. Once its source has stopped changing (its
// plain watermark still equals the one stored at its last import, which lies
// at least `min_age` back), the snapshot is published under its recorded
// content hash by a hard link, its artifact row is pointed there, and the raw
// file is deleted. Sources whose stored watermark has another form (Cline
// tasks, databases) are therefore never promoted.
//
// Runs on the caller's thread and takes no locks of its own: callers run it
// between capture passes. Other processes that import meanwhile are not
// coordinated with it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/sqlite/store.h"

namespace strovia::capture {

// The age below which neither a snapshot is promoted nor an unreferenced
// blob removed.
inline constexpr base::Duration kMaintenanceMinAge = base::kHour;

struct MaintenanceResult {
  int64_t Promoted = 0;
  int64_t FilesRemoved = 0;
  int64_t BytesRemoved = 0;
  // A listing failure, the context's end, or the collection's failure; the
  // counts are those reached before it. A promotion that cannot be made is
  // skipped without an error.
  base::Status Status;
};

// A null store or a blob directory blank after trimming (raw preservation
// off) does nothing. `min_age` 0 or less means kMaintenanceMinAge; the
// collection of unreferenced files always uses kMaintenanceMinAge. The
// context is checked before each artifact; `clock` is read once.
MaintenanceResult RunMaintenance(const base::Context& ctx, sqlite::Store* store,
                                 std::string_view blob_dir, base::Duration min_age,
                                 const base::Clock& clock = base::SystemClock());

}  // namespace strovia::capture
