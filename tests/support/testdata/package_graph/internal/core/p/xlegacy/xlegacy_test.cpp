#include "core/p/x/x.h"
namespace strovia::p::xlegacy {
namespace decode = ::strovia::p::x::internal;
}  // namespace strovia::p::xlegacy
