/*
 * Keeps a locked byte count; Take refuses at once rather than waiting for room.
 */
#include "cli/internal/apiserve/httpmodule/body_budget.h"

namespace strovia_http {

bool BodyBudget::Take(size_t share) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_ + share > limit_ && held_ > 0) return false;
  held_ += share;
  return true;
}

void BodyBudget::GiveBack(size_t share) {
  std::lock_guard<std::mutex> lock(mu_);
  // Giving back more than was taken would wrap this unsigned count.
  held_ -= share;
}

}  // namespace strovia_http
