// The memory that request bodies may hold at once over all connections:
// bodies gathered or being gathered, and the copies their handlers take,
// each from before its first byte is parsed until its handler is done.
#pragma once

#include <stddef.h>

#include <mutex>

namespace strovia_http {

class BodyBudget {
 public:
  // Most bytes held at once; 0 (the default): 40 MiB.
  void SetLimit(size_t limit) { limit_ = limit > 0 ? limit : kDefaultLimit; }

  // Takes share bytes when they are free; one body larger than the whole
  // budget still goes alone. Any thread.
  bool Take(size_t share);
  void GiveBack(size_t share);

 private:
  static constexpr size_t kDefaultLimit = size_t{40} * 1024 * 1024;
  size_t limit_ = kDefaultLimit;
  std::mutex mu_;
  size_t held_ = 0;  // guarded by mu_
};

}  // namespace strovia_http
