// The manifest's legacy sessions, each from its cloud snapshot.
#include "core/restore/legacy_sessions.h"

#include <utility>

#include "core/restore/manifest_ids.h"
#include "core/restore/normalized.h"
#include "core/syncclient/client.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::restore {

// The returned closure owns the client with the endpoint and token moved into it, so it stays
// usable after the caller's strings are gone.
SnapshotFetcher CloudSnapshots(std::string endpoint, std::string token) {
  return [client = syncclient::Client{.Endpoint = std::move(endpoint), .Token = std::move(token)}](
             const base::Context& ctx, std::string_view session_id) {
    return client.SessionSnapshot(ctx, session_id);
  };
}

LegacyResult RestoreLegacySessions(const base::Context& ctx, sqlite::Store& store,
                                   const SnapshotFetcher& fetch, const Manifest& manifest) {
  LegacyResult out;
  syncrestore::ArchiveStore archive(store);
  for (const Entry& entry : manifest.Entries) {
    // An entry that also has an artifact is passed over without a count, so skipping it does not
    // make the pass partial.
    if (!entry.Session || entry.Artifact) continue;
    // The comparison is exact: "Normalized_Only" matches neither constant and is skipped as
    // silently as an unrelated classification.
    if (entry.Classification != kNormalizedOnly && entry.Classification != kBackfillAvailable)
      continue;
    // An id the archive would not take is never asked for, nor written.
    if (!validLegacySessionIDs(*entry.Session)) {
      out.Partial = true;
      ++out.Unavailable;
      continue;
    }
    auto snapshot = fetch(ctx, entry.Session->SessionID);
    if (!snapshot) {
      out.Partial = true;
      ++out.Unavailable;
      continue;
    }
    auto applied = ApplyNormalized(ctx, &archive, *entry.Session, *snapshot);
    if (!applied) {
      out.Partial = true;
      ++out.Conflicts;
      continue;
    }
    // Totals grow only once ApplyNormalized has succeeded, so a session is either in these sums or
    // in Unavailable or Conflicts, not in both.
    out.Sessions += applied->Sessions;
    out.Messages += applied->Messages;
    out.Chunks += applied->Chunks;
  }
  return out;
}

}  // namespace strovia::restore
