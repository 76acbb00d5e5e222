// Testing an error for one ClientError code through any wrapping.
//
//   if (IsCode(err, "machine_revoked")) ...
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace strovia::artifactsync {

// Whether err is, or wraps, a ClientError whose code equals `code`. Only the
// outermost ClientError on the chain is looked at.
bool IsCode(const base::Error& err, std::string_view code);

}  // namespace strovia::artifactsync
