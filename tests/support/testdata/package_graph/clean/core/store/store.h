/*
 * Save calls the same Flush three times, each by a differently qualified name.
 */
#pragma once
#include "core/base/error.h"
#include "core/base/json/value.h"
namespace strovia::store {
namespace internal {
void Flush();
}  // namespace internal
inline void Save() { store::internal::Flush(); strovia::store::internal::Flush(); internal::Flush(); }
}  // namespace strovia::store
