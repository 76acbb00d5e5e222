// The full-text index's layout and tuning: its rows kept under the chunks'
// row ids, the move from the older layout that kept a second copy of the
// text, its rebuild, and SQLite's own merge and optimize commands. (fts.cpp)
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// Rebuilds the full-text rows under the chunks' row ids once per archive.
base::Status EnsureFTSAligned(Store& store);
// Whether the full-text index is still in the older layout, which keeps a
// second copy of the chunks' text. Readers and writers use either layout.
base::Result<bool> FTSLayoutIsOld(Store& store);
// One step of the move from the older layout, in one write transaction of
// about `budget` at most: the first makes the new index beside the old,
// each next one fills it with the next chunks, the last puts it in the old
// one's place. True once the move is done (or was never needed). A step that
// fails (a full disk) leaves the archive as the step before left it, the old
// layout whole; the next step goes on from there, in this process or
// another.
base::Result<bool> MoveFTSLayoutStep(Store& store, base::Duration budget);
// Makes the full-text index again from the chunks, in one transaction: an
// index whose pages are too damaged to clear is dropped and made anew with
// its settings. An archive in the older layout is moved first.
base::Status RebuildFullTextIndex(Store& store);
// ErrNotFound (wrapped) when the setting was never written.
base::Result<int64_t> FTSAutomerge(Store& store);
base::Status SetFTSAutomerge(Store& store, int64_t value);
base::Status OptimizeFTS(Store& store);

}  // namespace strovia::sqlite
