// How failures become job states: safe codes, retry or block, the quota
// requeue, a failed planning pass, a closed gate, and the way back once the
// gates open again.
#include <algorithm>

#include "core/artifactsync/client/client_error_code.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/spool_path.h"
#include "core/artifactsync/uploader_internal.h"
#include "core/base/text.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

namespace {

constexpr size_t kMaxCodeLength = 64;
constexpr base::Duration kFirstRetry = 5 * base::kSecond;
constexpr base::Duration kLongestRetry = 300 * base::kSecond;
constexpr std::string_view kFallbackCode = "artifact_sync_failed";

bool codeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool isMachineGate(const base::Error& err) {
  return IsCode(err, "machine_forbidden") || IsCode(err, "machine_revoked");
}

}  // namespace

std::string safeCodeText(std::string_view code, std::string_view secret) {
  code = base::TrimSpace(code);
  if (code.empty()) return "";
  const bool plain =
      code.size() <= kMaxCodeLength && std::all_of(code.begin(), code.end(), codeChar);
  const std::string_view token = base::TrimSpace(secret);
  if (!plain || (!token.empty() && code.find(token) != std::string_view::npos))
    return std::string(kFallbackCode);
  return std::string(code);
}

std::string safeErrorCode(const base::Error& err, std::string_view secret) {
  if (const auto* ce = base::As<ClientError>(err); ce != nullptr && !ce->Code.empty()) {
    return safeCodeText(ce->Code, secret);
  }
  if (const auto* pe = base::As<plannerError>(err); pe != nullptr && !pe->code.empty()) {
    return safeCodeText(pe->code, secret);
  }
  if (base::Is(err, errDiskPressure)) return "disk_pressure";
  return std::string(kFallbackCode);
}

bool isRetryableError(const base::Error& err) {
  if (const auto* ce = base::As<ClientError>(err)) return ce->Retryable;
  if (const auto* pe = base::As<plannerError>(err)) return pe->retryable;
  return true;
}

bool isRetryableCode(std::string_view code) {
  static constexpr std::string_view kFinal[] = {
      "expired", "cancelled", "part_mismatch", "size_mismatch", "sync_disabled", "source_changed",
      "machine_revoked", "consent_required", "checksum_mismatch", "machine_forbidden",
      "manifest_incomplete", "spool_regeneration_required", "source_artifacts_consent_required",
      "verified_artifact_mismatch",
      // The cloud holds other bytes under this
      // generation's key: asking again never helps.
      "idempotency_conflict",
      // Another copy backs up under this id: the copy waits for an id of
      // its own, which no retry gives.
      "machine_id_shared"};
  return std::find(std::begin(kFinal), std::end(kFinal), code) == std::end(kFinal);
}

bool isRecoverableBlockedCode(std::string_view code) {
  static constexpr std::string_view kGates[] = {
      "unauthorized",          "auth_required",
      "scope_blocked",         "sync_disabled",
      "machine_revoked",       "consent_required",
      "machine_forbidden",     "source_scope_blocked",
      "session_scope_blocked", "source_artifacts_consent_required"};
  return std::find(std::begin(kGates), std::end(kGates), code) != std::end(kGates);
}

bool isDurablyTerminal(std::string_view state) {
  return state == kStateVerified || state == kStateProcessing || state == kStateSearchable ||
         state == kStateSuperseded;
}

bool requiresSpoolKind(std::string_view kind) {
  return kind == kKindSourceNativeProjection || kind == kKindSQLiteSnapshot;
}

base::Duration retryDelay(int64_t retry_count) {
  base::Duration d = kFirstRetry;
  for (int64_t i = 1; i < retry_count && d < kLongestRetry; ++i) d *= 2;
  return std::min(d, kLongestRetry);
}

void recordJobError(uploaderState& s, const base::Context&, sqlite::ArtifactUpload* job,
                    const base::Error& err) {
  if (job == nullptr) return;
  const std::string code = safeErrorCode(err, s.config.Token);
  const bool retryable = isRetryableError(err);
  // A finished job keeps its row; the failure still shows in the health.
  if (!isDurablyTerminal(job->State)) {
    s.failures.push_back(
        DrainFailure{.SourceType = job->SourceType, .SourcePath = job->SourcePath, .Code = code});
    if (code == "quota_exceeded" && retryable && job->RemoteArtifactID.empty()) {
      // Sent again soon from the start, but the refusal stays on the row
      // (and in the health) until an upload goes through, so that the user
      // learns why nothing reaches the cloud.
      if (requeueQuotaJob(s, *job, s.now().Add(kFirstRetry), code)) s.health.LastError = code;
      return;
    }
    job->LastErrorCode = code;
    job->LastError = code;
    job->RetryCount += 1;
    if (retryable) {
      job->State = kStateRetrying;
      job->NextRetryAt = s.now().Add(retryDelay(job->RetryCount));
    } else {
      job->State = kStateBlocked;
      job->NextRetryAt = base::Time();
    }
    job->UpdatedAt = s.now();
    if (!sqlite::UpsertArtifactUpload(*s.config.Store, *job)) {
      s.health.LastError = "local_store_unavailable";
      return;
    }
  }
  s.health.LastError = code;
  if (isMachineGate(err)) {
    s.machineRevoked = true;
    // The mark only spares later drains a refused call; this one stops anyway.
    (void)sqlite::MarkArtifactMachineRevoked(*s.config.Store, s.config.MachineID);
  }
  if (IsCode(err, "machine_revoked")) s.credentialRevoked = true;
}

void recordPlannerError(uploaderState& s, const base::Context& ctx, const base::Error& err) {
  const std::string code = safeErrorCode(err, s.config.Token);
  s.health.LastError = code;
  s.health.SkipReason = code;
  if (s.config.Store != nullptr) {
    if (auto jobs = sqlite::ListArtifactUploads(*s.config.Store)) {
      for (sqlite::ArtifactUpload& job : *jobs) {
        if (!isDurablyTerminal(job.State)) recordJobError(s, ctx, &job, err);
      }
    }
  }
  if (code == "machine_forbidden" || code == "machine_revoked") {
    s.machineRevoked = true;
    (void)sqlite::MarkArtifactMachineRevoked(*s.config.Store,
                                             s.config.MachineID);  // see recordJobError
  }
  if (code == "machine_revoked") s.credentialRevoked = true;
}

void blockAndClean(uploaderState& s, const base::Context& ctx, std::string_view code) {
  if (auto jobs = sqlite::ListArtifactUploads(*s.config.Store)) {
    for (sqlite::ArtifactUpload& job : *jobs) {
      if (isDurablyTerminal(job.State)) continue;
      if (!job.SpoolPath.empty()) {
        // Whatever stays behind, the clean-up below removes.
        (void)removeSpoolPath(s.config.DataDir, job.SpoolPath);
        job.SpoolPath.clear();
      }
      job.State = kStateBlocked;
      job.LastErrorCode = code;
      job.LastError = code;
      job.NextRetryAt = base::Time();
      job.UpdatedAt = s.now();
      // A row left as it was is blocked again by the next drain.
      (void)sqlite::UpsertArtifactUpload(*s.config.Store, job);
    }
  }
  // No copy of a source file stays in the spool while a gate is closed; a
  // failure here is repeated by the next drain.
  planner cleaner = newPlanner(s.plannerConfig());
  (void)cleaner.cleanupSpool(ctx, false);
  refreshHealth(s, ctx);
  s.health.State = kStateBlocked;
  s.health.SkipReason = code;
}

void resumeRecoverableBlockedJobs(uploaderState& s, const base::Context&) {
  auto jobs = sqlite::ListArtifactUploads(*s.config.Store);
  if (!jobs) return;  // the next drain tries again
  for (sqlite::ArtifactUpload& job : *jobs) {
    if (job.State != kStateBlocked) continue;
    if (job.LastErrorCode == "cancelled") {
      markSuperseded(s, job);
      continue;
    }
    if (!isRecoverableBlockedCode(job.LastErrorCode)) continue;
    if (requiresSpoolKind(job.Kind) && !spoolAvailable(job)) {
      job.SpoolPath.clear();
      if (!job.RemoteArtifactID.empty()) {
        job.State = kStateUploaded;  // the cloud holds the bytes; its status decides
      } else {
        job.Checksum.clear();
        job.ByteLength = 0;
        job.AcknowledgedParts.clear();
        job.State = kStatePlanned;  // the planner spools it again
      }
    } else {
      job.State = kStatePlanned;
    }
    job.LastErrorCode.clear();
    job.LastError.clear();
    job.RetryCount = 0;
    job.NextRetryAt = base::Time();
    job.UpdatedAt = s.now();
    (void)sqlite::UpsertArtifactUpload(*s.config.Store,
                                       job);  // left blocked, it is resumed next drain
  }
}

void reconcileUnverifiedRecoveryJobs(uploaderState& s, const base::Context& ctx, Client& client) {
  auto jobs = sqlite::ListArtifactUploads(*s.config.Store);
  if (!jobs) return;
  int64_t calls = 0;
  for (sqlite::ArtifactUpload& job : *jobs) {
    if (calls >= s.config.DrainJobLimit) break;
    if (job.RemoteArtifactID.empty() || !requiresSpoolKind(job.Kind) ||
        job.State != kStateUploaded || !job.SpoolPath.empty()) {
      continue;
    }
    ++calls;
    auto status = client.Status(ctx, job.RemoteArtifactID);
    if (!status) continue;  // nothing is recorded; the next drain asks again
    applyStatus(s, job, *status);
    const std::string remote = base::ToLower(base::TrimSpace(status->Artifact.State));
    const bool waiting = remote == "uploaded" || remote == "verifying" || remote == "planned" ||
                         remote == "uploading" || remote.empty();
    if (waiting && job.SpoolPath.empty()) {
      job.State = kStateBlocked;
      job.LastErrorCode = "spool_regeneration_required";
      job.LastError = "spool_regeneration_required";
      job.UpdatedAt = s.now();
      (void)sqlite::UpsertArtifactUpload(*s.config.Store, job);  // the planner finds it either way
    }
  }
}

}  // namespace strovia::artifactsync::internal
