/*
 * Read adds Fold from its own internal namespace to Decode and Base from two others, Base twice.
 */
#include "core/p/x/x.h"
#include "core/p/xlegacy/xlegacy.h"
#include "core/p/path.h"
namespace strovia::p::xlegacy {
namespace internal {
int Fold() { return 1; }
}  // namespace internal
int Read() {
  return xlegacy::internal::Fold() + x::internal::Decode() +
         p::internal::Base() + p::internal::Base();
}
}  // namespace strovia::p::xlegacy
