// The legacy sessions of a restore manifest: entries that carry a session
// record instead of an artifact, which the cloud holds only as normalized
// records. Each is fetched as the cloud's snapshot of that session and
// restored with ApplyNormalized (normalized.h).
//
//   restore::LegacyResult legacy = restore::RestoreLegacySessions(
//       ctx, *store, restore::CloudSnapshots(endpoint, token), manifest);
//
// Only entries classified exactly "normalized_only" or "backfill_available"
// are taken, in manifest order. A snapshot that cannot be fetched counts as
// unavailable, one that cannot be restored as a conflict; neither ends the
// pass, which itself never fails. A session already restored from the same
// snapshot adds nothing. The redaction findings written are not counted.
//
// Thread safety: no state of its own; the store serialises the writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/restore/records.h"
#include "core/store/sqlite/store.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::restore {

// The cloud's snapshot of one session; a failure counts the session as
// unavailable.
using SnapshotFetcher = std::function<base::Result<syncmodel::Snapshot>(
    const base::Context& ctx, std::string_view session_id)>;

// Snapshots from the cloud's record channel at `endpoint` with the bearer
// `token` (syncclient::Client::SessionSnapshot, each fetch with the client's
// default HTTP client and time limit).
SnapshotFetcher CloudSnapshots(std::string endpoint, std::string token);

// What the pass restored and what it left out.
struct LegacyResult {
  int64_t Sessions = 0;
  int64_t Messages = 0;
  int64_t Chunks = 0;
  int64_t Unavailable = 0;  // snapshots that could not be fetched
  int64_t Conflicts = 0;    // snapshots that could not be restored
  bool Partial = false;     // any session left out
  friend bool operator==(const LegacyResult&, const LegacyResult&) = default;
};

// `fetch` must be callable.
LegacyResult RestoreLegacySessions(const base::Context& ctx, sqlite::Store& store,
                                   const SnapshotFetcher& fetch, const Manifest& manifest);

}  // namespace strovia::restore
