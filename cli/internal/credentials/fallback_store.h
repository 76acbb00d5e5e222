// The default pair of stores: the keychain first, the file second. Declared
// here for tests; callers get it from NewStoreForBackend.
#pragma once

#include <memory>

#include "cli/internal/credentials/credentials.h"

namespace strovia::credentials::internal {

// Load takes the secondary's login only when its StoredAt is strictly later
// than the primary's; when neither has one, the primary's error unless that
// is ErrNotLoggedIn, else the secondary's. Save writes the secondary only
// when the primary fails, and fails only when both fail ("save primary
// credentials: <p>; save fallback credentials: <s>", unwrapping to the
// secondary's error); after the primary saved it clears the secondary, whose
// failure is "credentials saved in <primary's description>, but the older
// copy could not be removed: <error>". Clear tries both and returns the
// primary's error before the secondary's. Description names the store that
// holds the login: the one the last Load returned it from or the last Save
// wrote it to (the secondary when the primary refused it), the primary's
// before either.
// REQUIRES: primary and secondary are not null.
std::unique_ptr<Store> NewFallbackStore(std::unique_ptr<Store> primary,
                                        std::unique_ptr<Store> secondary);

}  // namespace strovia::credentials::internal
