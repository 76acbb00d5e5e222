// File reading private to the parsers.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/files.h"

namespace strovia::parsers::internal {

// The whole file. Errors are the errno errors "open <path>: ..." and
// "read <path>: ...".
inline base::Result<std::string> ReadFile(std::string_view path) { return base::ReadFile(path); }

}  // namespace strovia::parsers::internal
