// The store's not-found error, and the handle every family of operations
// takes. A family's header includes this one, not store.h, so that a change
// to one family recompiles only the code that uses it.
#pragma once

#include <optional>
#include <utility>

#include "core/base/error.h"

namespace strovia::sqlite {

class Store;
class Tx;

// The store's one not-found error, text "not found".
extern const base::Error ErrNotFound;

// The value of a lookup, or an empty optional when the lookup failed with
// ErrNotFound; any other failure comes back unchanged.
//
//   auto state = TRY(sqlite::IfFound(sqlite::GetImportState(store, type, path)));
template <typename T>
base::Result<std::optional<T>> IfFound(base::Result<T> found) {
  if (found) return std::optional<T>(std::move(*found));
  if (base::Is(found.error(), ErrNotFound)) return std::optional<T>();
  return base::Fail(std::move(found.error()));
}

}  // namespace strovia::sqlite
