/*
 * Brings an offloaded file back to its source path and records the outcome. RestoreSession runs
 * the whole sequence: BeginRestore claims a cloud-only row, the caller's native function writes
 * the file, and CompleteRestore accepts it only after checking its place and bytes. If either
 * later step fails, FailRestore settles the row from what is on disk, so it does not stay in the
 * restoring state. Should the process die in between, the stale restoring row is left for Recover.
 */
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/storageopt/engine_internal.h"
#include "core/storageopt/source_roots.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {
namespace {

base::Error RequiredStore() { return base::NewError("storage optimization store is required"); }

// Keeps the original message and the original error as the cause, so callers can still match on
// it, and adds which step failed and with what code.
base::Error StepFailure(const base::Error& err, RestoreStep step, std::string code) {
  return base::WithPayload(err.message(), RestoreStepFailure{step, std::move(code)}, err);
}

// Hands the native restore only what it needs to fetch and write the file; the row's state and
// times stay with the engine.
RestoreTarget TargetOf(const sqlite::SourceOffload& row) {
  RestoreTarget t;
  t.SessionID = row.SessionID;
  t.SourceType = row.SourceType;
  t.SourceRoot = row.SourceRoot;
  t.SourcePath = row.SourcePath;
  t.SourceBytes = row.SourceBytes;
  t.SourceChecksum = row.SourceChecksum;
  t.ArtifactIDs = row.ArtifactIDs;
  t.SourceMode = row.SourceMode;
  return t;
}

}  // namespace

// The checks before the claim change nothing, so a refused restore leaves the row cloud-only and
// free for another try.
base::Result<sqlite::SourceOffload> Engine::BeginRestore(const base::Context&,
                                                         std::string_view session_id,
                                                         std::string_view actor) const {
  if (Store == nullptr) return base::Fail(RequiredStore());
  const std::string id(base::TrimSpace(session_id));
  // An unknown session becomes an empty result and gets the same answer as a row in the wrong
  // state; other store errors are returned as they are.
  std::optional<sqlite::SourceOffload> found =
      TRY(sqlite::IfFound(sqlite::GetSourceOffload(*Store, id)));
  if (!found || found->State != kOffloadCloudOnly) {
    return base::Fail(base::NewError("source_not_cloud_only"));
  }
  const sqlite::SourceOffload& row = *found;
  // The root may have been removed, or given to another source type, since the file was offloaded.
  if (!internal::sourceRootConfigured(row.SourceRoot, row.SourceType, Sources)) {
    return base::Fail(base::NewError("source_root_not_configured"));
  }
  internal::Look at = internal::look(row.SourcePath);
  // Tested apart from the next line so that a path that cannot be examined is not reported as an
  // existing file.
  if (at.failed) return base::Fail(base::NewError("restore_destination_unavailable"));
  if (!at.missing) return base::Fail(base::NewError("restore_destination_exists"));
  auto [claimed_row, claimed] =
      TRY(sqlite::ClaimSourceRestore(*Store, id, internal::engineNow(*this)));
  // The state was read before the claim, so another caller may have taken the row since; the loser
  // gets the same error as for any row that is not cloud-only.
  if (!claimed) return base::Fail(base::NewError("source_not_cloud_only"));
  internal::audit(*this, claimed_row, "restore_started", internal::actorOr(actor, kRestoreActor),
                  "");
  return claimed_row;
}

// A refusal returns without changing the row, which stays restoring. RestoreSession follows up
// with FailRestore; a caller that runs the steps itself has to do the same.
base::Result<sqlite::SourceOffload> Engine::CompleteRestore(const base::Context&,
                                                            std::string_view session_id,
                                                            std::string_view actor) const {
  if (Store == nullptr) return base::Fail(RequiredStore());
  std::optional<sqlite::SourceOffload> found = TRY(
      sqlite::IfFound(sqlite::GetSourceOffload(*Store, std::string(base::TrimSpace(session_id)))));
  if (!found || found->State != kOffloadRestoring) {
    return base::Fail(base::NewError("source_not_restoring"));
  }
  sqlite::SourceOffload& row = *found;
  // The root is looked up again from the present sources, as they may have changed while the file
  // was being written.
  auto root = internal::sourceRootFor(row.SourcePath, row.SourceType, Sources);
  if (!root || base::filepath::Clean(*root) != base::filepath::Clean(row.SourceRoot)) {
    return base::Fail(base::NewError("restored_source_path_unsafe"));
  }
  if (!internal::fileMatches(row.SourcePath, row.SourceBytes, row.SourceChecksum)) {
    return base::Fail(base::NewError("restored_source_mismatch"));
  }
  const base::Time now = internal::engineNow(*this);
  row.State = std::string(kOffloadAvailableLocal);
  // Without this mark the next pass could offload the file that was just brought back.
  row.KeepLocal = true;
  row.LastErrorCode.clear();
  row.RestoredAt = now;
  row.UpdatedAt = now;
  TRY(sqlite::UpsertSourceOffload(*Store, row));
  internal::audit(*this, row, "restored", internal::actorOr(actor, kRestoreActor), "");
  return row;
}

base::Status Engine::FailRestore(const base::Context&, std::string_view session_id,
                                 std::string_view actor, std::string_view code) const {
  if (Store == nullptr) return base::Fail(RequiredStore());
  std::optional<sqlite::SourceOffload> found = TRY(
      sqlite::IfFound(sqlite::GetSourceOffload(*Store, std::string(base::TrimSpace(session_id)))));
  // No restore in progress means nothing to settle, so a late or repeated call succeeds without
  // touching the row.
  if (!found || found->State != kOffloadRestoring) return base::Ok();
  sqlite::SourceOffload& row = *found;
  std::string last_error(base::TrimSpace(code));
  if (last_error.empty()) last_error = "restore_failed";

  const base::Time now = internal::engineNow(*this);
  internal::Look at = internal::look(row.SourcePath);
  // Only a file of the recorded size is worth hashing. For a 40-byte source, a 5-byte partial file
  // goes straight to cloud-only below, just as a missing one does.
  if (at.regular && at.info.size == row.SourceBytes) {
    if (internal::fileMatches(row.SourcePath, row.SourceBytes, row.SourceChecksum)) {
      // The file came back whole even though the restore reported failure.
      row.State = std::string(kOffloadAvailableLocal);
      row.KeepLocal = true;
      row.RestoredAt = now;
      last_error = "restore_metadata_recovered";
    } else {
      row.State = std::string(kOffloadFailed);
    }
  } else {
    row.State = std::string(kOffloadCloudOnly);
  }
  row.LastErrorCode = last_error;
  row.UpdatedAt = now;
  TRY(sqlite::UpsertSourceOffload(*Store, row));
  // The action is the same for all three outcomes, even when the file turned out whole; the code
  // tells them apart.
  internal::audit(*this, row, "restore_failed", internal::actorOr(actor, kRestoreActor),
                  last_error);
  return base::Ok();
}

base::Result<RestoredSession> Engine::RestoreSession(const base::Context& ctx,
                                                     std::string_view session_id,
                                                     std::string_view actor,
                                                     const NativeRestore& native) const {
  auto row = BeginRestore(ctx, session_id, actor);
  if (!row) return base::Fail(StepFailure(row.error(), RestoreStep::kBegin, ""));
  crashhook::Maybe("storageopt.restore.after_begin");

  // An empty function is treated as a failed native restore. The row is already claimed by now, so
  // it must go through the same settling as any other failure.
  auto written = native ? native(ctx, TargetOf(*row))
                        : base::Result<NativeRestoreOutcome>(
                              base::Fail(base::NewError("native restore is required")));
  if (!written) {
    const RestoreFailureCode* tagged = base::As<RestoreFailureCode>(written.error());
    std::string code = tagged != nullptr ? tagged->Code : std::string();
    // A native error without a code, or with a blank one, still gets a code, so the row and the
    // returned step failure agree.
    if (base::TrimSpace(code).empty()) code = "restore_failed";
    (void)FailRestore(ctx, row->SessionID, actor,
                      code);  // the native failure is what the caller needs
    return base::Fail(StepFailure(written.error(), RestoreStep::kNative, code));
  }
  crashhook::Maybe("storageopt.restore.after_native");

  // The native function's success is not taken as proof: the file is hashed here before the row is
  // marked local.
  auto done = CompleteRestore(ctx, row->SessionID, actor);
  if (!done) {
    const std::string code = "restore_completion_failed";
    (void)FailRestore(ctx, row->SessionID, actor,
                      code);  // the completion failure is what the caller needs
    return base::Fail(StepFailure(done.error(), RestoreStep::kComplete, code));
  }
  return RestoredSession{std::move(*done), *written};
}

}  // namespace strovia::storageopt
