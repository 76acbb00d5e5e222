// The default pair of stores: the keychain first, the file second. Declared
// here for tests; callers get it from NewStoreForBackend.
#pragma once

#include <memory>

#include "cli/internal/credentials/credentials.h"

namespace strovia::credentials::internal {

// Load takes the secondary's login only when its StoredAt is strictly later
// than the primary's; when neither has one, the primary's error unless that
// is ErrNotLoggedIn, else the secondary's. Save and Clear always try both:
// Save fails only when both fail ("save primary credentials: <p>; save
// fallback credentials: <s>", unwrapping to the secondary's error); Clear
// returns the primary's error before the secondary's. Description is the
// primary's.
// REQUIRES: primary and secondary are not null.
std::unique_ptr<Store> NewFallbackStore(std::unique_ptr<Store> primary,
                                        std::unique_ptr<Store> secondary);

}  // namespace strovia::credentials::internal
