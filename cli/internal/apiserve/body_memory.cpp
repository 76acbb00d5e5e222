#include "cli/internal/apiserve/body_memory.h"

#include <atomic>
#include <chrono>

// AddressSanitizer's allocator replaces malloc and offers a purge; the
// thread sanitizer's runtime here does not.
#if defined(__SANITIZE_ADDRESS__)
#define STROVIA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STROVIA_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(STROVIA_SANITIZER_ALLOCATOR)
// From the sanitizers' allocator interface (its header is not always
// installed).
extern "C" void __sanitizer_purge_allocator(void);
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace strovia::apiserve {

std::shared_ptr<void> BodyMemory::Take(size_t bytes, base::Duration wait) {
  if (bytes > capacity_) return nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  const bool granted = freed_.wait_for(lock, std::chrono::nanoseconds(wait),
                                       [&] { return capacity_ - in_use_ >= bytes; });
  if (!granted) return nullptr;
  in_use_ += bytes;
  // Points at this object (never null); the deleter only gives the share back.
  return std::shared_ptr<void>(this,
                               [self = shared_from_this(), bytes](void*) { self->Give(bytes); });
}

void BodyMemory::Give(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_use_ -= bytes;
  }
  freed_.notify_all();
}

size_t BodyMemory::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

void giveBackFreedMemory() {
  // Calls since the last walk began; the caller that finds it at zero walks
  // until no call came in during its walk.
  static std::atomic<int> asked{0};
  if (asked.fetch_add(1) != 0) return;
  int seen = 1;
  do {
#if defined(STROVIA_SANITIZER_ALLOCATOR)
    // The sanitizer's allocator keeps freed memory too.
    __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
    seen = asked.fetch_sub(seen) - seen;
  } while (seen > 0);
}

void keepLargeAllocationsApart() {
#if !defined(STROVIA_SANITIZER_ALLOCATOR) && defined(__GLIBC__)
  static const bool set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kGiveBackAfterBytes)) != 0;
  (void)set;
#endif
}

}  // namespace strovia::apiserve
