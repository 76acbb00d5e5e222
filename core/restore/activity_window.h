// The check of a restore scope's activity window, made before a manifest is
// requested so that the cloud is never asked for an impossible window.
#pragma once

#include "core/base/error.h"
#include "core/restore/records.h"

namespace strovia::restore {

// Accepts a window whose bounds are empty or RFC 3339 texts (an optional
// fraction of up to nine digits; nothing trimmed) with the lower bound
// strictly before the upper one. A bound that is empty or the zero instant
// counts as unset, and a window with an unset bound is never refused for
// its order. Errors, plain texts: "invalid activityFrom", "invalid
// activityTo", "activityFrom must precede activityTo".
base::Status ValidateActivityWindow(const Scope& scope);

}  // namespace strovia::restore
