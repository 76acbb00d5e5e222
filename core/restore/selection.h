// What a selective restore asked for against what the cloud's manifest
// holds: the ids it named that the backup lacks, and the generations a
// selected segment continues, which a restore brings along so that a
// session never comes back as its tail alone.
//
//   for (const ItemError& miss : restore::selectionMisses(manifest)) ...
//   options.EarlierGenerations = restore::CloudEarlierGenerations(
//       [&](const base::Context& ctx, const Scope& scope) {
//         return client.CreateRestoreManifest(ctx, scope, restoreIdempotencyKey());
//       });
//
// Pure apart from the fetcher, which asks the cloud; no state of its own.
#pragma once

#include <functional>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/restore/records.h"

namespace strovia::restore {

// A selection (artifact, session or machine ids) of which the manifest
// holds nothing at all: "nothing in the backup matches the selection".
extern const base::Error ErrNothingSelected;

// Every id the manifest's scope names that no entry carries, one item each
// with the code "not_in_backup": an artifact id as ArtifactID, a session id
// as SessionID, a machine id as MachineID; in the scope's order, artifacts,
// then sessions, then machines. Empty for a scope that names no ids.
std::vector<ItemError> selectionMisses(const Manifest& manifest);

// When the manifest's scope names ids and the manifest holds nothing for
// them (no entry, or only entries the cloud classified "unavailable"), the
// ids the selection named, one "not_in_backup" item each: `misses`, then a
// session or artifact that only an unavailable entry names. Empty when the
// scope names no ids or the manifest holds anything restorable: a selection
// of nothing is no restore, whatever partial restore allows.
std::vector<ItemError> nothingSelected(const Manifest& manifest,
                                       const std::vector<ItemError>& misses);

// The generations older than `newest` of the agent session it belongs to,
// as the backup holds them (source-backed entries of the same group as
// `newest`), each with its signed download. A failure leaves the selection
// as it is.
using EarlierGenerationsFetcher = std::function<base::Result<std::vector<Entry>>(
    const base::Context& ctx, const Artifact& newest)>;

// A manifest for a scope, as the cloud makes one.
using ManifestForScope =
    std::function<base::Result<Manifest>(const base::Context& ctx, const Scope& scope)>;

// Earlier generations from a manifest of the artifact's session and
// machine (mode "selective"). An artifact without a session id names
// nothing to ask for: an empty list.
EarlierGenerationsFetcher CloudEarlierGenerations(ManifestForScope manifest_for);

}  // namespace strovia::restore
