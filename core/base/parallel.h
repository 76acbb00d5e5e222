// Independent items of uneven cost spread over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace strovia::base {

// Calls fn(i) once for every i in [0, count): on the calling thread and on
// up to `threads` - 1 helpers, each taking the next index as it finishes
// one, so that a long item holds up only its own thread. Returns once every
// call has returned. `threads` of 0 or 1, or a single item, runs all on the
// calling thread.
void ForEachIndex(size_t count, size_t threads, const std::function<void(size_t)>& fn);

}  // namespace strovia::base
