#include "cli/internal/apiserve/body_memory.h"

#include <chrono>

namespace strovia::apiserve {

std::shared_ptr<void> BodyMemory::Take(size_t bytes, base::Duration wait) {
  if (bytes > capacity_) return nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  const bool granted = freed_.wait_for(lock, std::chrono::nanoseconds(wait),
                                       [&] { return capacity_ - in_use_ >= bytes; });
  if (!granted) return nullptr;
  in_use_ += bytes;
  // Points at this object (never null); the deleter only gives the share back.
  return std::shared_ptr<void>(this, [self = shared_from_this(), bytes](void*) { self->Give(bytes); });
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

}  // namespace strovia::apiserve
