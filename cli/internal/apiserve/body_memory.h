// What becomes of the memory of large request bodies once they are done. The
// bound on the memory bodies hold at once is the transport's.
#pragma once

#include <cstddef>

namespace strovia::apiserve {

// Bodies at least this large ask the allocator to give memory back once
// their request is done.
inline constexpr size_t kGiveBackAfterBytes = 1024 * 1024;

// Asks the allocator to return the memory it keeps after frees to the
// system: glibc keeps what a request freed in the arena of the thread that
// served it (one per worker), so a few large bodies would otherwise leave
// the process holding gigabytes. It walks the heap, so it is for after large
// bodies only; a call while another runs has that one walk again once done,
// so memory freed meanwhile is not left behind. Thread-safe.
void giveBackFreedMemory();

// Has the allocator place every block of kGiveBackAfterBytes or more in
// memory of its own, returned to the system the moment it is freed, so that
// a large body's buffers (in the transport too) never stay with the process
// whichever path freed them. glibc would otherwise raise that bound after
// the first large free and serve later bodies from its arenas. Once per
// process; thread-safe.
void keepLargeAllocationsApart();

}  // namespace strovia::apiserve
