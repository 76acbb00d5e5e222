/*
 * Defines the single error object by which IfFound tells absence from failure.
 */
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

const base::Error ErrNotFound = base::NewSentinel("not found");

}  // namespace strovia::sqlite
