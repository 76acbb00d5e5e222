/*
 * Builds the citation text that ties a result to its message range.
 */
#include "cli/internal/mcp/results.h"

#include <fmt/format.h>

namespace strovia::mcp {

std::string citation(std::string_view session_id, int64_t msg_start, int64_t msg_end) {
  return fmt::format("{}:{}-{}", session_id, msg_start, msg_end);
}

}  // namespace strovia::mcp
