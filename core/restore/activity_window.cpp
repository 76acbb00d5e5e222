/*
 * Parses each bound that is set, then compares the two; a bound left empty keeps the default zero
 * time, so the order check passes over it.
 */
#include "core/restore/activity_window.h"

#include "core/base/time.h"

namespace strovia::restore {

base::Status ValidateActivityWindow(const Scope& scope) {
  base::Time from;
  base::Time to;
  if (!scope.ActivityFrom.empty()) {
    auto t = base::ParseRFC3339(scope.ActivityFrom);
    if (!t) return base::Fail(base::NewError("invalid activityFrom"));
    from = *t;
  }
  if (!scope.ActivityTo.empty()) {
    auto t = base::ParseRFC3339(scope.ActivityTo);
    if (!t) return base::Fail(base::NewError("invalid activityTo"));
    to = *t;
  }
  // Before is strict, so equal bounds are refused too.
  if (!from.IsZero() && !to.IsZero() && !from.Before(to)) {
    return base::Fail(base::NewError("activityFrom must precede activityTo"));
  }
  return base::Ok();
}

}  // namespace strovia::restore
