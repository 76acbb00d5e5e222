// The storage-optimization engine: removes eligible Codex transcripts once
// the cloud holds a verified copy, records each in the session's source
// offload row, moves those rows through a restore, and repairs rows that a
// crash or a concurrent change left half-way.
//
//   storageopt::Engine engine{.Store = store, .DataDir = dir, .Sources = sources};
//   ApplyResult r = TRY(engine.Apply(ctx, "storage_optimization_policy", 32));
//   auto restored = engine.RestoreSession(ctx, id, "desktop_user", native_restore);
//
// It never deletes a file it has not just proven, byte for byte, to be the
// file the cloud verified: the file is renamed to a hidden pending name in
// its own directory, read again there, and only then removed. Any doubt
// leaves the file in place (or moves it back) and marks the row "failed".
//
// No locks are taken. Several processes (the daemon, the local API) may run
// passes, previews and restores at once on one archive: the store's offload
// claim (only a new or "failed" row), its restore claim (only "cloud_only")
// and the 15-minute rule of Recover keep them apart. Calls run on the
// caller's thread.
//
// Crash points (crashhook), for tests that stop the process mid-way:
//   "storageopt.offload.after_claim"    row "preparing", file in place
//   "storageopt.offload.after_rename"   row "preparing", file at the pending name
//   "storageopt.offload.after_staged"   row "staged", file at the pending name
//   "storageopt.offload.after_remove"   row "staged", file gone
//   "storageopt.restore.after_begin"    row "restoring", nothing written yet
//   "storageopt.restore.after_native"   row "restoring", file written back
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/capture/source_config.h"
#include "core/storageopt/file_hash.h"
#include "core/storageopt/planner.h"
#include "core/storageopt/policy.h"
#include "core/store/cloudledger/source_offloads.h"
#include "core/store/sqlite/store.h"

namespace strovia::storageopt {

// Offload row states.
inline constexpr std::string_view kOffloadPreparing = "preparing";
inline constexpr std::string_view kOffloadStaged = "staged";
inline constexpr std::string_view kOffloadCloudOnly = "cloud_only";
inline constexpr std::string_view kOffloadRestoring = "restoring";
inline constexpr std::string_view kOffloadAvailableLocal = "available_local";
inline constexpr std::string_view kOffloadFailed = "failed";

// Actors used when the caller gives a blank one.
inline constexpr std::string_view kPolicyActor = "storage_optimization_policy";
inline constexpr std::string_view kRestoreActor = "storage_optimization_restore";
inline constexpr std::string_view kRecoveryActor = "storage_optimization_recovery";

inline constexpr int kDefaultApplyLimit = 32;

struct ItemError {
  std::string SessionID;
  std::string Code;  // an offload failure code (storageErrorCode)
};
constexpr auto JsonFields(const ItemError*) {
  return std::tuple{json::Field{"sessionId", &ItemError::SessionID},
                    json::Field{"code", &ItemError::Code}};
}

struct ApplyResult {
  int64_t Attempted = 0;
  int64_t Offloaded = 0;
  int64_t FreedBytes = 0;
  int64_t Failed = 0;
  std::vector<ItemError> Errors = {};
};
constexpr auto JsonFields(const ApplyResult*) {
  return std::tuple{json::Field{"attempted", &ApplyResult::Attempted},
                    json::Field{"offloaded", &ApplyResult::Offloaded},
                    json::Field{"freedBytes", &ApplyResult::FreedBytes},
                    json::Field{"failed", &ApplyResult::Failed},
                    json::Field{"errors", &ApplyResult::Errors, json::kOmitEmpty}};
}

// ---- bringing a file back ----

// The file that native restore is to recreate, taken from the offload row.
struct RestoreTarget {
  std::string SessionID;
  std::string SourceType;
  std::string SourceRoot;
  std::string SourcePath;
  int64_t SourceBytes = 0;
  std::string SourceChecksum;
  std::vector<std::string> ArtifactIDs;  // remote ids of the cloud copy
  uint32_t SourceMode = 0;
};

struct NativeRestoreOutcome {
  int64_t Bytes = 0;            // written back
  bool CleanupPending = false;  // the restore's temporary files remain
};

// Writes the target's file back from the cloud. A failure may carry the code
// to record on the offload row as a RestoreFailureCode payload; without one
// the code is "restore_failed".
using NativeRestore =
    std::function<base::Result<NativeRestoreOutcome>(const base::Context&, const RestoreTarget&)>;
struct RestoreFailureCode {
  std::string Code;
};
// `err` with the same text, still `err` by identity, carrying `code`.
base::Error WithRestoreFailureCode(const base::Error& err, std::string code);

// Which step of RestoreSession failed, carried by its errors (base::As).
enum class RestoreStep { kBegin, kNative, kComplete };
struct RestoreStepFailure {
  RestoreStep Step = RestoreStep::kBegin;
  std::string Code;  // what FailRestore recorded; "" for kBegin
};

struct RestoredSession {
  sqlite::SourceOffload Row;  // after CompleteRestore: "available_local", kept local
  NativeRestoreOutcome Native;
};

// ---- the engine ----

struct Engine {
  sqlite::Store* Store = nullptr;  // not owned; none fails every call
  std::string DataDir;             // where the policy file lies
  std::vector<capture::SourceConfig> Sources;
  const base::Clock* Now = nullptr;  // none: the system clock; taken in UTC
  HashCache* Hashes = nullptr;       // for previews; none: ProcessHashCache()

  // Recover, then the planner's preview with this engine's store, sources,
  // clock and cache. A recovery error is returned with no preview.
  base::Result<storageopt::Preview> Preview(const base::Context& ctx, const Policy& policy) const;

  // One offload pass: nothing at all while the policy is disabled; else
  // Recover, preview, and offload the eligible entries, oldest first, at most
  // `limit` (0 or below: 32). A session's failure is one ItemError and never
  // fails the pass. Errors: a missing store, LoadPolicy's, Recover's and the
  // preview's, as they are.
  base::Result<ApplyResult> Apply(const base::Context& ctx, std::string_view actor,
                                  int limit) const;

  // Claims the restore of a "cloud_only" session whose root is still
  // configured and whose path is free, and returns the claimed row
  // ("restoring"). Errors: "storage optimization store is required",
  // "source_not_cloud_only", "source_root_not_configured",
  // "restore_destination_exists", "restore_destination_unavailable", and
  // store errors as they are.
  base::Result<sqlite::SourceOffload> BeginRestore(const base::Context& ctx,
                                                   std::string_view session_id,
                                                   std::string_view actor) const;
  // Accepts the file written back after proving it (path inside its root,
  // an ordinary file of the recorded size and checksum): "available_local",
  // kept local. Errors: "source_not_restoring", "restored_source_path_unsafe",
  // "restored_source_mismatch", store errors.
  base::Result<sqlite::SourceOffload> CompleteRestore(const base::Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view actor) const;
  // Settles a restore that did not complete from what is on disk; `code`
  // (blank: "restore_failed") becomes the row's last error. A row that is not
  // "restoring" is left alone without error.
  base::Status FailRestore(const base::Context& ctx, std::string_view session_id,
                           std::string_view actor, std::string_view code) const;

  // BeginRestore, `native` with the row's target, then CompleteRestore; when
  // native restore or the completion fails, FailRestore records it (with the
  // native failure's RestoreFailureCode, or "restore_completion_failed"). The
  // error returned carries a RestoreStepFailure and keeps the failing step's
  // text and identity.
  base::Result<RestoredSession> RestoreSession(const base::Context& ctx,
                                               std::string_view session_id, std::string_view actor,
                                               const NativeRestore& native) const;

  // Settles rows that a crash or a concurrent change left behind; rows
  // updated within the last 15 minutes are another process's and are left.
  // Stops at the first failed row write and returns it.
  base::Status Recover(const base::Context& ctx) const;
};

// The ItemError code of an offload failure: the first offload code that the
// error's text contains, else "offload_failed"; "" for no error.
std::string storageErrorCode(const base::Error* err);

// "." + base name + ".strovia-offload-" + 16 hex digits of the session id's
// SHA-256 + ".pending", in the file's own directory.
std::string pendingSourcePath(std::string_view source_path, std::string_view session_id);

}  // namespace strovia::storageopt
