// Native restore: one Codex transcript written back, byte for byte, to its
// own path inside its source root, from the artifacts the cloud holds for
// it. The archive's sessions are not touched; the agent's own file comes
// back so that the agent can resume the session.
//
//   restore::NativeRestoreTarget target = ...;  // from the offload record
//   restore::NativeOutcome out = runner.RestoreNative(ctx, &cloud, manifest, target);
//
// Before anything is written the manifest must describe exactly the
// target's artifacts of exactly this session (scope), as one complete copy
// or one unbroken chain of segments of exactly the target's size (lineage),
// and the destination must be a missing name whose directory lies inside the
// source root once symbolic links are resolved. The bytes are checked twice
// against the target's size and SHA-256: the staged source, then the private
// temporary file in the destination's directory. The file appears by a hard
// link from that temporary file, which never replaces an existing name: a
// name that appears there first wins, and the restore answers
// ErrRestoreConflict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::restore {

// What the caller knows of the file to recreate.
struct NativeRestoreTarget {
  std::string SessionID;   // every artifact must carry it as its session id
  std::string SourceType;  // "codex", in any case
  std::string SourceRoot;  // the configured source root holding the file
  std::string SourcePath;  // absolute; ".jsonl" in any case
  int64_t SourceBytes = 0;
  std::string SourceChecksum;  // hex SHA-256, optionally "sha256:"-prefixed
  std::vector<std::string> ArtifactIDs;
  uint32_t SourceMode = 0;  // permission bits; 0 means 0600
};

// Returned with the error in every case.
struct NativeRestoreResult {
  std::string ManifestID;  // set from the start, as are the two below
  std::string SessionID;
  std::string Path;
  int64_t Bytes = 0;      // the size, once the file is in place
  int64_t Artifacts = 0;  // manifest entries used, once validated
  // The file is in place but the bookkeeping or the clean-up did not finish.
  bool CleanupPending = false;
  friend bool operator==(const NativeRestoreResult&, const NativeRestoreResult&) = default;
};

struct NativeOutcome {
  NativeRestoreResult Result;
  base::Status Err;
};

// The codes of native restore, each the whole text of a plain error.
inline constexpr const char* kCodeNativeTargetInvalid = "native_target_invalid";
inline constexpr const char* kCodeNativeTargetUnsupported = "native_target_unsupported";
inline constexpr const char* kCodeNativeTargetUnsafe = "native_target_unsafe";
inline constexpr const char* kCodeNativeTargetUnavailable = "native_target_unavailable";
inline constexpr const char* kCodeNativeManifestScopeMismatch = "native_manifest_scope_mismatch";
inline constexpr const char* kCodeNativeManifestInvalid = "native_manifest_invalid";
inline constexpr const char* kCodeNativeManifestLineageInvalid = "native_manifest_lineage_invalid";

// Manifest and staging-row states of a native restore.
inline constexpr std::string_view kManifestRunningNative = "running_native";
inline constexpr std::string_view kManifestCompletedNative = "completed_native";
inline constexpr std::string_view kManifestCompletedNativeCleanupPending =
    "completed_native_cleanup_pending";
inline constexpr std::string_view kStagingAppliedNative = "applied_native";

// The artifact ids trimmed, blanks dropped, duplicates removed, sorted.
std::vector<std::string> normalizeNativeIDs(const std::vector<std::string>& ids);

// "native_target_invalid" or "native_target_unsupported" as above.
base::Status validateNativeTarget(const NativeRestoreTarget& target);

// The destination may be written: inside the root lexically and once links
// are resolved (its directory must exist), and nothing at the path itself,
// not even a dangling link (ErrRestoreConflict). Else "native_target_unsafe".
base::Status validateNativeDestination(std::string_view root, std::string_view path);

}  // namespace strovia::restore
