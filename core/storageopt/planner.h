// The storage-optimization planner: session by session, whether a Codex
// transcript may leave the disk, and if not, why. A transcript is eligible
// when it lies inside a configured Codex source root, is an ordinary file,
// has been idle longer than the policy's keep window, and the upload ledger
// proves that the cloud holds a verified copy of exactly its current bytes.
//
//   storageopt::Planner planner{.Store = store, .Sources = sources};
//   storageopt::Preview preview = TRY(planner.Preview(ctx, policy));
//
// The planner only reads (sessions, upload rows, offload rows and the files);
// it writes nothing. A file's hash is taken through a HashCache, so a
// transcript that has not changed since the last preview is not read again.
// One session's problem becomes that session's "blocked" state; the preview
// fails as a whole only for a missing store, an invalid policy or a failed
// read of the archive. Safe to use from several threads at once when its
// store and cache are.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/capture/source_config.h"
#include "core/storageopt/file_hash.h"
#include "core/storageopt/policy.h"
#include "core/store/sqlite/store.h"

namespace strovia::storageopt {

// Entry states.
inline constexpr std::string_view kStateEligible = "eligible";
inline constexpr std::string_view kStateRecent = "recent";
inline constexpr std::string_view kStatePinned = "pinned";
inline constexpr std::string_view kStateCloudOnly = "cloud_only";
inline constexpr std::string_view kStateBlocked = "blocked";

// The one session's place in a preview.
struct Entry {
  std::string SessionID;
  std::string Title;
  std::string SourceType;  // always "codex"
  // The session's last update, or the file's modification time when the file
  // was examined and that is later.
  base::Time UpdatedAt;
  std::string State;   // a kState* word
  std::string Reason;  // why not eligible; "" when eligible
  // The file's size; for cloud-only and recovering entries the offloaded
  // file's.
  int64_t Bytes = 0;
  bool LocalAvailable = false;  // the file is on disk as an ordinary file

  // For the engine; never serialised.
  std::string SourcePath;  // cleaned absolute path
  std::string SourceRoot;  // the configured root holding it, absolute and cleaned
  std::string SourceSessionID;
  std::string MachineID;
  uint32_t SourceMode = 0;               // permission bits
  std::string SourceChecksum;            // lowercase hex SHA-256 of the file
  base::Time SourceModifiedAt;           // UTC
  std::vector<std::string> ArtifactIDs;  // remote ids of the verified copy, in chain order
  uint64_t LatestGeneration = 0;
  // A segment chain's ranges and checksums, for the offload to check the
  // file against the very bytes the cloud holds; empty for a complete copy.
  std::vector<ByteRange> SegmentRanges;
  std::vector<std::string> SegmentChecksums;
};

constexpr auto JsonFields(const Entry*) {
  return std::tuple{
      json::Field{"sessionId", &Entry::SessionID},
      json::Field{"title", &Entry::Title},
      json::Field{"sourceType", &Entry::SourceType},
      json::Field{"updatedAt", &Entry::UpdatedAt},
      json::Field{"state", &Entry::State},
      json::Field{"reason", &Entry::Reason, json::kOmitEmpty},
      json::Field{"bytes", &Entry::Bytes},
      json::Field{"localAvailable", &Entry::LocalAvailable},
  };
}
constexpr auto JsonLeftOut(const Entry*) {
  return json::LeftOut{"the engine's own fields stay in the process",
                       &Entry::SourcePath,
                       &Entry::SourceRoot,
                       &Entry::SourceSessionID,
                       &Entry::MachineID,
                       &Entry::SourceMode,
                       &Entry::SourceChecksum,
                       &Entry::SourceModifiedAt,
                       &Entry::ArtifactIDs,
                       &Entry::LatestGeneration,
                       &Entry::SegmentRanges,
                       &Entry::SegmentChecksums};
}

struct Preview {
  storageopt::Policy Policy;  // the policy the preview was made for
  base::Time CutoffAt;        // now minus the keep window; activity at or after it is recent
  int64_t LocalSessions = 0;
  int64_t LocalBytes = 0;
  int64_t EligibleSessions = 0;
  int64_t EligibleBytes = 0;
  int64_t RecentSessions = 0;
  int64_t RecentBytes = 0;
  int64_t PinnedSessions = 0;
  int64_t PinnedBytes = 0;
  int64_t CloudOnlySessions = 0;
  int64_t CloudOnlyBytes = 0;
  int64_t BlockedSessions = 0;
  int64_t RecoveringSessions = 0;  // blocked until recovery settles an offload
  // Eligible first, then cloud-only, recent, pinned, blocked; within a state
  // the oldest first, then by session id.
  std::vector<Entry> Entries;
};

constexpr auto JsonFields(const Preview*) {
  return std::tuple{
      json::Field{"policy", &Preview::Policy},
      json::Field{"cutoffAt", &Preview::CutoffAt},
      json::Field{"localSessions", &Preview::LocalSessions},
      json::Field{"localBytes", &Preview::LocalBytes},
      json::Field{"eligibleSessions", &Preview::EligibleSessions},
      json::Field{"eligibleBytes", &Preview::EligibleBytes},
      json::Field{"recentSessions", &Preview::RecentSessions},
      json::Field{"recentBytes", &Preview::RecentBytes},
      json::Field{"pinnedSessions", &Preview::PinnedSessions},
      json::Field{"pinnedBytes", &Preview::PinnedBytes},
      json::Field{"cloudOnlySessions", &Preview::CloudOnlySessions},
      json::Field{"cloudOnlyBytes", &Preview::CloudOnlyBytes},
      json::Field{"blockedSessions", &Preview::BlockedSessions},
      json::Field{"recoveringSessions", &Preview::RecoveringSessions},
      json::Field{"entries", &Preview::Entries},
  };
}

struct Planner {
  sqlite::Store* Store = nullptr;  // not owned; none fails every preview
  std::vector<capture::SourceConfig> Sources;
  const base::Clock* Now = nullptr;  // none: the system clock; taken in UTC
  HashCache* Hashes = nullptr;       // not owned; none: ProcessHashCache()

  // Errors: "storage optimization store is required", ValidatePolicy's, the
  // store's reads as they are, and the context's when it ends.
  base::Result<storageopt::Preview> Preview(const base::Context& ctx, const Policy& policy) const;
};

}  // namespace strovia::storageopt
