// What a long-lived process does with memory its allocator keeps after
// frees.
#pragma once

#include <cstddef>

namespace strovia::base {

// Asks the allocator to return the memory it keeps after frees to the
// system: glibc keeps what a thread freed in that thread's arena (one per
// worker of a server), so a few large requests would otherwise leave the
// process holding gigabytes. It walks the heap, so it is for after large
// work only; a call while another runs has that one walk again once done,
// so memory freed meanwhile is not left behind. Thread-safe.
void GiveBackFreedMemory();

// Has the allocator place every block of `bytes` or more in memory of its
// own, returned to the system the moment it is freed, so that large buffers
// never stay with the process whichever path freed them. glibc would
// otherwise raise that bound after the first large free and serve later
// blocks from its arenas. The first call of the process sets it; later ones
// change nothing. Thread-safe.
void KeepLargeAllocationsApart(size_t bytes);

}  // namespace strovia::base
