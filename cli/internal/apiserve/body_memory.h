// The memory that request bodies may hold at once, shared by every request of
// one listener. A body is read only after its share is granted, so that many
// large requests in parallel wait for each other rather than add up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "core/base/time.h"

namespace strovia::apiserve {

class BodyMemory : public std::enable_shared_from_this<BodyMemory> {
 public:
  explicit BodyMemory(size_t capacity) : capacity_(capacity) {}

  // A share of `bytes`, held until the returned value is destroyed; waits up
  // to `wait` for other shares to come back. nullptr when `bytes` exceeds the
  // capacity or the wait ran out. A request takes its whole share at once, so
  // no two requests can each hold part of what the other waits for.
  // Thread-safe. REQUIRES: this object is owned by a shared_ptr.
  std::shared_ptr<void> Take(size_t bytes, base::Duration wait);

  size_t capacity() const { return capacity_; }
  size_t in_use() const;

 private:
  void Give(size_t bytes);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t in_use_ = 0;  // guarded by mu_
};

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
