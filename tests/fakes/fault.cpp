/*
 * Builds fault descriptions and holds them until calls take them. Each factory sets a kind and the
 * fields that kind uses, leaving the rest at their defaults. FaultQueue keeps a first-in,
 * first-out queue per endpoint: Add appends at the back, Take serves from the front and counts
 * down.
 */
#include "tests/fakes/fault.h"

#include <algorithm>
#include <utility>

namespace strovia::fakes {

Fault Fault::Status(int status, std::string code, bool retryable) {
  return Fault{
      .kind = Kind::kStatus, .status = status, .code = std::move(code), .retryable = retryable};
}

Fault Fault::Drop() { return Fault{.kind = Kind::kDrop}; }

Fault Fault::Stall(base::Duration d) { return Fault{.kind = Kind::kStall, .stall = d}; }

Fault Fault::Expired() { return Fault{.kind = Kind::kExpire}; }

Fault Fault::DropAfter(int64_t bytes) { return Fault{.kind = Kind::kDropAfter, .bytes = bytes}; }

Fault Fault::StallAfter(int64_t bytes, base::Duration d) {
  return Fault{.kind = Kind::kStallAfter, .stall = d, .bytes = bytes};
}

Fault Fault::MoreFollows() { return Fault{.kind = Kind::kMoreFollows}; }

Fault Fault::Throttle(int64_t bytes_per_second) {
  // Keeps the rate at 1 or more: 0 and -5 both become 1.
  return Fault{.kind = Kind::kThrottle, .rate = std::max<int64_t>(bytes_per_second, 1)};
}

Fault Fault::RangeElsewhere() { return Fault{.kind = Kind::kRangeElsewhere}; }

Fault Fault::RangeOfNewer() { return Fault{.kind = Kind::kRangeOfNewer}; }

Fault Fault::QuotaExceeded() { return Status(429, "quota_exceeded", true); }

Fault Fault::MachineRevoked() { return Status(401, "machine_revoked"); }

void FaultQueue::Add(std::string_view endpoint, Fault fault, int times) {
  auto it = queues_.find(endpoint);
  if (it == queues_.end()) it = queues_.emplace(std::string(endpoint), std::deque<Pending>{}).first;
  it->second.push_back(Pending{std::move(fault), std::max(times, 1)});
}

std::optional<Fault> FaultQueue::Take(std::string_view endpoint) {
  auto it = queues_.find(endpoint);
  // A used-up queue stays in the map as an empty deque, so both cases mean no fault.
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  Pending& next = it->second.front();
  // Copied first, because pop_front destroys the entry `next` refers to.
  Fault fault = next.fault;
  // With times 2, the first Take leaves 1 and the second reaches 0 and removes the entry.
  if (--next.remaining <= 0) it->second.pop_front();
  return fault;
}

}  // namespace strovia::fakes
