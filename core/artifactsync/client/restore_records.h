// Records of the restore protocol: what a restore asks the cloud for
// (ManifestRequest with its Scope), the manifest it answers with (Manifest,
// Entry, Artifact, Coverage, LegacySession), the signed download of one
// artifact (DownloadOperation) and what one download call wrote
// (DownloadResult).
//
// They travel as JSON with exactly the keys declared beside them, in that
// order; times are RFC 3339; members marked "omitted when empty" are left out
// when empty, false, zero or absent. On reading, unknown keys are ignored and
// absent keys leave a member empty.
//
// They live beside the HTTP client that exchanges them so that the restore
// runner, the restore command and the local API can all share one form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::artifactsync::restore {

// How the cloud classified one manifest entry.
inline constexpr const char* kClassificationSourceBacked = "source_backed";
inline constexpr const char* kClassificationBackfillAvailable = "backfill_available";
inline constexpr const char* kClassificationNormalizedOnly = "normalized_only";
inline constexpr const char* kClassificationUnavailable = "unavailable";

// What to restore. Stored as its compact JSON text in the archive's
// restore-manifest row, so the key order below is part of that row.
struct Scope {
  std::string Mode{};                      // "whole" or "selective"
  std::string ActivityFrom{};              // RFC 3339 text; omitted when empty (unbounded)
  std::string ActivityTo{};                // omitted when empty
  std::vector<std::string> MachineIDs{};   // omitted when empty
  std::vector<std::string> SessionIDs{};   // omitted when empty
  std::vector<std::string> ArtifactIDs{};  // omitted when empty
  bool AllowPartial = false;               // omitted when false
  std::string ParserVersionPolicy{};       // omitted when empty
  std::string ConflictPolicy{};            // omitted when empty
  friend bool operator==(const Scope&, const Scope&) = default;
};

// The body of a manifest request.
struct ManifestRequest {
  restore::Scope Scope{};
  // Local sessions whose source files this machine could send up again;
  // omitted when empty.
  std::vector<std::string> BackfillAvailableSessionIDs{};
  friend bool operator==(const ManifestRequest&, const ManifestRequest&) = default;
};

struct Coverage {
  std::string Mode{};  // "complete" or "segment", compared without case
  std::string Checkpoint{};
  std::optional<uint64_t> ParentGeneration{};  // omitted when absent
  std::optional<bool> Final{};                 // omitted when absent
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

// One backed-up source artifact as a manifest lists it.
struct Artifact {
  base::Time LastActivityAt{};
  std::string ArtifactID{};
  std::string MachineID{};
  std::string SourceType{};
  std::string SourceID{};
  std::string SourceSessionID{};  // omitted when empty
  std::string SessionID{};        // omitted when empty
  uint64_t Generation = 0;
  uint64_t ParentGeneration = 0;  // omitted when 0
  std::string ArtifactKind{};
  restore::Coverage Coverage{};
  std::string ParserKey{};
  std::string ParserVersion{};  // omitted when empty, as are the two below
  std::string SourceFormat{};
  std::string Encoding{};
  std::string ContentType{};
  int64_t ByteLength = 0;
  std::string Checksum{};  // hex SHA-256, optionally "sha256:"-prefixed
  base::Time CapturedAt{};
  std::string State{};
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// A session the cloud describes without an artifact.
struct LegacySession {
  std::string SessionID{};
  std::string MachineID{};  // omitted when empty, as are the three below
  std::string SourceType{};
  std::string SourceSessionID{};
  std::string Title{};
  base::Time StartedAt{};
  base::Time UpdatedAt{};
  int64_t MessageCount = 0;
  int64_t EventCount = 0;
  friend bool operator==(const LegacySession&, const LegacySession&) = default;
};

// A signed download. Its URL's query is a credential: it is never shown.
struct DownloadOperation {
  std::string URL{};                                     // blank means none
  std::string Method{};                                  // blank or "GET" in any case
  base::Time ExpiresAt{};                                // the zero time means no expiry
  std::map<std::string, std::string> RequiredHeaders{};  // omitted when empty
  int64_t ContentLength = 0;                             // total size of the object
  std::string Checksum{};
  std::string ContentType{};
  friend bool operator==(const DownloadOperation&, const DownloadOperation&) = default;
};

// One classified item of a manifest.
struct Entry {
  std::optional<restore::Artifact> Artifact{};  // omitted when absent
  std::optional<LegacySession> Session{};       // omitted when absent
  std::string Classification{};                 // kClassification...
  std::string Reason{};                         // omitted when empty
  std::optional<DownloadOperation> Download{};  // omitted when absent
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The cloud's answer to a manifest request.
struct Manifest {
  std::map<std::string, std::string> MachineLabels{};  // omitted when empty
  std::string ManifestID{};
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
  restore::Scope Scope{};
  std::vector<Entry> Entries{};
  int64_t SourceBackedCount = 0;
  int64_t NormalizedOnlyCount = 0;
  int64_t BackfillAvailableCount = 0;
  int64_t UnavailableCount = 0;
  bool Partial = false;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// What one download call wrote: the offset it wrote from (the requested
// one, or 0 when the server ignored the range) and how many bytes.
struct DownloadResult {
  int64_t StartOffset = 0;
  int64_t Bytes = 0;
  friend bool operator==(const DownloadResult&, const DownloadResult&) = default;
};

// ---- JSON declarations ----

constexpr auto JsonFields(const Scope*) {
  using R = Scope;
  return std::tuple{
      json::Field{"mode", &R::Mode},
      json::Field{"activityFrom", &R::ActivityFrom, json::kOmitEmpty},
      json::Field{"activityTo", &R::ActivityTo, json::kOmitEmpty},
      json::Field{"machineIds", &R::MachineIDs, json::kOmitEmpty},
      json::Field{"sessionIds", &R::SessionIDs, json::kOmitEmpty},
      json::Field{"artifactIds", &R::ArtifactIDs, json::kOmitEmpty},
      json::Field{"allowPartial", &R::AllowPartial, json::kOmitEmpty},
      json::Field{"parserVersionPolicy", &R::ParserVersionPolicy, json::kOmitEmpty},
      json::Field{"conflictPolicy", &R::ConflictPolicy, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const ManifestRequest*) {
  using R = ManifestRequest;
  return std::tuple{
      json::Field{"scope", &R::Scope},
      json::Field{"backfillAvailableSessionIds", &R::BackfillAvailableSessionIDs, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Coverage*) {
  using R = Coverage;
  return std::tuple{
      json::Field{"mode", &R::Mode},
      json::Field{"checkpoint", &R::Checkpoint},
      json::Field{"parentGeneration", &R::ParentGeneration, json::kOmitEmpty},
      json::Field{"final", &R::Final, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Artifact*) {
  using R = Artifact;
  return std::tuple{
      json::Field{"lastActivityAt", &R::LastActivityAt},
      json::Field{"artifactId", &R::ArtifactID},
      json::Field{"machineId", &R::MachineID},
      json::Field{"sourceType", &R::SourceType},
      json::Field{"sourceId", &R::SourceID},
      json::Field{"sourceSessionId", &R::SourceSessionID, json::kOmitEmpty},
      json::Field{"sessionId", &R::SessionID, json::kOmitEmpty},
      json::Field{"generation", &R::Generation},
      json::Field{"parentGeneration", &R::ParentGeneration, json::kOmitEmpty},
      json::Field{"artifactKind", &R::ArtifactKind},
      json::Field{"coverage", &R::Coverage},
      json::Field{"parserKey", &R::ParserKey},
      json::Field{"parserVersion", &R::ParserVersion, json::kOmitEmpty},
      json::Field{"sourceFormat", &R::SourceFormat, json::kOmitEmpty},
      json::Field{"encoding", &R::Encoding, json::kOmitEmpty},
      json::Field{"contentType", &R::ContentType},
      json::Field{"byteLength", &R::ByteLength},
      json::Field{"checksum", &R::Checksum},
      json::Field{"capturedAt", &R::CapturedAt},
      json::Field{"state", &R::State},
  };
}

constexpr auto JsonFields(const LegacySession*) {
  using R = LegacySession;
  return std::tuple{
      json::Field{"sessionId", &R::SessionID},
      json::Field{"machineId", &R::MachineID, json::kOmitEmpty},
      json::Field{"sourceType", &R::SourceType, json::kOmitEmpty},
      json::Field{"sourceSessionId", &R::SourceSessionID, json::kOmitEmpty},
      json::Field{"title", &R::Title, json::kOmitEmpty},
      json::Field{"startedAt", &R::StartedAt},
      json::Field{"updatedAt", &R::UpdatedAt},
      json::Field{"messageCount", &R::MessageCount},
      json::Field{"eventCount", &R::EventCount},
  };
}

constexpr auto JsonFields(const DownloadOperation*) {
  using R = DownloadOperation;
  return std::tuple{
      json::Field{"url", &R::URL},
      json::Field{"method", &R::Method},
      json::Field{"expiresAt", &R::ExpiresAt},
      json::Field{"requiredHeaders", &R::RequiredHeaders, json::kOmitEmpty},
      json::Field{"contentLength", &R::ContentLength},
      json::Field{"checksum", &R::Checksum},
      json::Field{"contentType", &R::ContentType},
  };
}

constexpr auto JsonFields(const Entry*) {
  using R = Entry;
  return std::tuple{
      json::Field{"artifact", &R::Artifact, json::kOmitEmpty},
      json::Field{"session", &R::Session, json::kOmitEmpty},
      json::Field{"classification", &R::Classification},
      json::Field{"reason", &R::Reason, json::kOmitEmpty},
      json::Field{"download", &R::Download, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Manifest*) {
  using R = Manifest;
  return std::tuple{
      json::Field{"machineLabels", &R::MachineLabels, json::kOmitEmpty},
      json::Field{"manifestId", &R::ManifestID},
      json::Field{"createdAt", &R::CreatedAt},
      json::Field{"expiresAt", &R::ExpiresAt},
      json::Field{"scope", &R::Scope},
      json::Field{"entries", &R::Entries},
      json::Field{"sourceBackedCount", &R::SourceBackedCount},
      json::Field{"normalizedOnlyCount", &R::NormalizedOnlyCount},
      json::Field{"backfillAvailableCount", &R::BackfillAvailableCount},
      json::Field{"unavailableCount", &R::UnavailableCount},
      json::Field{"partial", &R::Partial},
  };
}

}  // namespace strovia::artifactsync::restore
