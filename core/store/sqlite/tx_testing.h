// A write transaction begun by a test itself, outside the committer: to
// hold the write lock, or to write as an older release wrote.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/tx.h"

namespace strovia::sqlite::testing {

inline base::Result<Tx> BeginTx(Store& store, std::string_view what = "test") {
  return internal::StoreAccess::Begin(store, what);
}

}  // namespace strovia::sqlite::testing
