/*
 * Base is inline, so several sources can include its definition without clashing.
 */
#pragma once
namespace strovia::p::internal {
inline int Base() { return 0; }
}  // namespace strovia::p::internal
