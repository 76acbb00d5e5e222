// A look at the committer for tests: every unit it prepares is announced,
// so that a test can tell whether a unit is prepared while the archive's
// write lock is held.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace strovia::sqlite {
class Store;
}  // namespace strovia::sqlite

namespace strovia::sqlite::testing {

// Called with the unit's What() right before each Prepare, on the thread
// that prepares it; an empty function stops the calls.
using PrepareProbe = std::function<void(std::string_view what)>;
void SetPrepareProbe(PrepareProbe probe);

// How many calls wait in the store's queue, the one writing included.
size_t QueuedWriters(Store& store);

}  // namespace strovia::sqlite::testing
