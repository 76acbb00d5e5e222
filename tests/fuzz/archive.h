// The archive the entries that write to one use: a new in-memory archive for
// each input, so that no input's run depends on an earlier one's.
#pragma once

#include <memory>

#include "core/base/time.h"
#include "core/store/sqlite/store.h"

namespace strovia::fuzz {

// 2026-01-02T10:00:00Z whenever asked.
const base::Clock& FixedClock();

// A new in-memory archive; aborts when one cannot be opened. `seeded` adds
// one session "s1" with two messages, a chunk, a shell command event and a
// secret finding, so that reads have something to find.
std::unique_ptr<sqlite::Store> NewArchive(bool seeded = false);

}  // namespace strovia::fuzz
