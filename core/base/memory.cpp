#include "core/base/memory.h"

#include <atomic>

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

namespace strovia::base {

void GiveBackFreedMemory() {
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

void KeepLargeAllocationsApart([[maybe_unused]] size_t bytes) {
#if !defined(STROVIA_SANITIZER_ALLOCATOR) && defined(__GLIBC__)
  static const bool set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) != 0;
  (void)set;
#endif
}

}  // namespace strovia::base
