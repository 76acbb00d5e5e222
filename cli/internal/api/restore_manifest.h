// What the backup screen and the restore route share on their way to a
// restore manifest: the cloud restore client they hold, the reported cloud
// session state, the local sessions whose sources could be backed up again,
// a fresh idempotency key per request, the manifest request itself, and
// keeping the manifest's machine names in the archive.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifactsync/client/restore_client.h"
#include "core/artifactsync/client/restore_records.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/cloudsync/state.h"

namespace strovia::api {

struct Server;
struct CloudSession;

// The restore handlers' way to the cloud (Server::CloudRestoreClient):
// manifests, downloads and download refreshes. A client that is also a
// cloudRestoreBackfillClient sends the backfill-available session ids with
// its manifest requests. Absent from the Server: the handlers build the
// cloud artifact HTTP client from the resolved session.
class CloudRestoreClient : public artifactsync::restore::RestoreClient {};
using cloudRestoreBackfillClient = artifactsync::restore::BackfillManifestCreator;

// The state trimmed when it is one of "active", "expired", "revoked" and
// "signed_out"; anything else is "signed_out".
std::string normalizeCloudSessionState(std::string_view state);

// The local sessions whose source files this machine could back up again.
// None unless there is a store and `state` is enabled with the data class
// "source_artifacts"; none without recorded upload consent. Fails on any
// other consent failure, an unreadable or unconvertible sources.json, or the
// store's session listing.
base::Result<std::vector<std::string>> localBackfillAvailableSessionIDs(
    const Server& s, const base::Context& ctx, const cloudsync::State& state);

// "desktop-restore-" and 32 lower-case hex digits of the secure random
// source; when that fails, "desktop-restore-<unix ns>-<n>" with a process-wide
// counter (first key 1). Fresh for every call.
std::string restoreIdempotencyKey();

// CreateRestoreManifestWithBackfill with the ids (an empty list included)
// when the client offers it, else CreateRestoreManifest without them. The
// client's result as it returns it.
base::Result<artifactsync::restore::Manifest> createRestoreManifest(
    const base::Context& ctx, artifactsync::restore::RestoreClient& client,
    const std::vector<std::string>& backfill_session_ids, std::string_view idempotency_key,
    const artifactsync::restore::Scope& scope);

// Stores every machine label of the manifest in one RememberMachineLabels
// call (the store skips blank ids and labels). Fails with the store's
// failure, or "store is required".
base::Status rememberRestoreMachines(const Server& s, const base::Context& ctx,
                                     const artifactsync::restore::Manifest& manifest);

// The manifest the backup screen last showed, kept while the cloud says it
// is valid, so that a dashboard that polls does not make the cloud build a
// new manifest (and take the backfill list again) on every request. One
// entry, for the last request key. Thread-safe.
class restoreManifestCache {
 public:
  // The kept manifest when it was kept under `key` and `now` is before its
  // expiry.
  std::optional<artifactsync::restore::Manifest> Find(std::string_view key, base::Time now) const;
  // Keeps the manifest under `key`, replacing the entry; a manifest without
  // an expiry is not kept.
  void Keep(std::string key, const artifactsync::restore::Manifest& manifest);

 private:
  mutable std::mutex mu_;
  std::string key_;
  std::optional<artifactsync::restore::Manifest> manifest_;
};

// What a manifest request depends on, as one digest: the session's endpoint
// and token (so another login never sees this one's manifest), the data
// directory, the scope and the backfill-available session ids.
std::string restoreManifestKey(const CloudSession& session, std::string_view data_dir,
                               const artifactsync::restore::Scope& scope,
                               const std::vector<std::string>& backfill_session_ids);

}  // namespace strovia::api
