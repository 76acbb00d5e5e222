#pragma once
#include <string>
#include "core/base/error.h"
namespace strovia::json {
namespace internal {
int Depth();
}  // namespace internal
}  // namespace strovia::json
