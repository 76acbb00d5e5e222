/*
 * Read reaches the same Decode by two partly qualified names.
 */
#include "core/p/x/x.h"
namespace strovia::p::x {
int Read() { return x::internal::Decode() + p::x::internal::Decode(); }
}  // namespace strovia::p::x
