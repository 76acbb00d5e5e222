#include "core/store/store.h"
#include "core/base/error.h"
namespace strovia::store {
// Unlike json::internal::Depth, this needs no state.
void Encode() {}
}  // namespace strovia::store
