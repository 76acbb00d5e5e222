// What becomes of the memory of large request bodies once they are done. The
// bound on the memory bodies hold at once is the transport's.
#pragma once

#include <cstddef>

namespace strovia::apiserve {

// Bodies at least this large ask the allocator to give memory back once
// their request is done (base::GiveBackFreedMemory), and are kept in memory
// of their own (base::KeepLargeAllocationsApart).
inline constexpr size_t kGiveBackAfterBytes = 1024 * 1024;

}  // namespace strovia::apiserve
