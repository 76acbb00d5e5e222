// The records of a restore as this package names them: the protocol records
// shared with the restore client (aliased from artifactsync::restore, so one
// form travels between the client, the runner and the callers), the
// classification words, and what applying a manifest reports (ItemError,
// Result).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/artifactsync/client/restore_records.h"
#include "core/base/json/record.h"

namespace strovia::restore {

using Scope = artifactsync::restore::Scope;
using ManifestRequest = artifactsync::restore::ManifestRequest;
using Manifest = artifactsync::restore::Manifest;
using Entry = artifactsync::restore::Entry;
using Artifact = artifactsync::restore::Artifact;
using Coverage = artifactsync::restore::Coverage;
using LegacySession = artifactsync::restore::LegacySession;
using DownloadOperation = artifactsync::restore::DownloadOperation;
using DownloadResult = artifactsync::restore::DownloadResult;

// How an entry (or a local session) is classified: one of the four words
// below. A text, as Entry::Classification carries it on the wire.
using Classification = std::string;

// The cloud holds a backed-up source artifact; the entry carries it.
inline constexpr std::string_view kSourceBacked =
    artifactsync::restore::kClassificationSourceBacked;
// No usable artifact, but the source file is still here under a reviewed and
// consented root, so it can be uploaded again.
inline constexpr std::string_view kBackfillAvailable =
    artifactsync::restore::kClassificationBackfillAvailable;
// The cloud holds only normalized, redacted records of the session.
inline constexpr std::string_view kNormalizedOnly =
    artifactsync::restore::kClassificationNormalizedOnly;
// Nothing restorable.
inline constexpr std::string_view kUnavailable = artifactsync::restore::kClassificationUnavailable;

// One failed item of a restore.
struct ItemError {
  // The artifact's id; for an entry without an artifact the session's id,
  // or "restore-entry" when it has neither. Omitted when empty.
  std::string ArtifactID{};
  std::string SessionID{};  // omitted when empty
  // A short snake_case code ("artifact_limit", "unavailable", "conflict", or
  // the code of the staging failure); never a message.
  std::string Code{};
  // The generation the item is about where it is not the artifact's own (a
  // generation the backup lacks, the one the archive holds already); 0, and
  // omitted, otherwise.
  uint64_t Generation = 0;
  // A machine the selection named that the backup does not hold; omitted
  // when empty.
  std::string MachineID{};
  friend bool operator==(const ItemError&, const ItemError&) = default;
};

constexpr auto JsonFields(const ItemError*) {
  using R = ItemError;
  return std::tuple{
      json::Field{"artifactId", &R::ArtifactID, json::kOmitEmpty},
      json::Field{"sessionId", &R::SessionID, json::kOmitEmpty},
      json::Field{"code", &R::Code},
      json::Field{"generation", &R::Generation, json::kOmitEmpty},
      json::Field{"machineId", &R::MachineID, json::kOmitEmpty},
  };
}

// What applying a manifest did; returned together with the error on every
// path after the manifest passed its first checks.
struct Result {
  std::string ManifestID{};
  int64_t StagedArtifacts = 0;  // staged and verified in this run (downloaded or reused)
  // Of those, the ones whose bytes this run fetched (whole or the rest of
  // an interrupted download), and the ones already verified here before.
  int64_t DownloadedArtifacts = 0;
  int64_t ReusedArtifacts = 0;
  int64_t StagedBytes = 0;        // sum of the sizes of those files
  int64_t RestoredArtifacts = 0;  // re-imported and preserved in the blob store
  int64_t Sessions = 0;           // the importer's counts summed over the applied groups
  int64_t Messages = 0;
  int64_t Events = 0;
  int64_t Chunks = 0;
  int64_t NormalizedOnly = 0;     // entries classified "normalized_only"
  int64_t BackfillAvailable = 0;  // entries classified "backfill_available"
  // Entries classified "unavailable", plus source-backed entries refused by
  // the artifact limit.
  int64_t Unavailable = 0;
  int64_t Conflicts = 0;                // groups refused because the session exists
  int64_t ParserVersionMismatches = 0;  // groups refused under "require_manifest"
  // Unavailable entries, artifacts over the limit, failed stagings and
  // failed groups.
  int64_t Failed = 0;
  bool Partial = false;            // a failure was passed over because partial restore was allowed
  std::vector<ItemError> Items{};  // in the order they occurred
  // Groups applied by no one in this run: the archive holds them from the
  // same artifact versions already, or no reader takes their kind.
  int64_t Skipped = 0;
  // Why each skipped group was left as it is, one note each: a kind no
  // reader takes ("parser_unsupported"), or what the archive holds already
  // ("already_restored", with the generation it holds). Notes, not
  // failures.
  std::vector<ItemError> SkippedItems{};
  friend bool operator==(const Result&, const Result&) = default;
};

}  // namespace strovia::restore
