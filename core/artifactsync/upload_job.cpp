// One job, one step at a time: initiate (or ask the cloud where the artifact
// stands), resume, send the missing parts, complete, and apply whatever
// status the cloud returns to the job's row.
#include <algorithm>

#include "core/artifactsync/client/client_error_code.h"
#include "core/artifactsync/part_reader.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/spool_path.h"
#include "core/artifactsync/upload_parts.h"
#include "core/artifactsync/uploader_internal.h"
#include "core/base/text.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

namespace {

// An operation must outlive its send by this much.
constexpr base::Duration kExpiryMargin = 500 * base::kMillisecond;

// Makes the errors this uploader raises itself. A cause travels inside the error, but
// recordJobError stores just the code, so the cause's text does not reach the row.
base::Error clientError(const char* code, bool retryable, const char* stage,
                        std::optional<base::Error> cause = std::nullopt) {
  return NewClientError(ClientError{.Code = code, .Retryable = retryable, .Stage = stage},
                        std::move(cause));
}

// Cloud states are compared only after trimming and lowercasing, so " Verified " and "verified"
// count as the same word.
std::string remoteWord(std::string_view state) { return base::ToLower(base::TrimSpace(state)); }

// The cloud holds what it needs from here.
bool remoteSettled(const std::string& word) {
  // Settled does not mean successful: failed, expired, cancelled and quarantined count too. It
  // means that no more parts are to be sent. Planned, uploading, uploaded and an empty state are
  // not settled.
  return word == "verifying" || word == "processing" || word == "searchable" ||
         isRemoteTerminal(word);
}

// The cloud's artifact is the job's: its SHA-256 and length are the ones
// the job planned and sent.
bool verifiedArtifactMatches(const sqlite::ArtifactUpload& job, const Manifest& remote) {
  const std::string algorithm = base::ToLower(base::TrimSpace(remote.Checksum.Algorithm));
  // A manifest that names no algorithm is taken to hold SHA-256; any other named algorithm is a
  // mismatch, whatever the digest says.
  if (!algorithm.empty() && algorithm != "sha256") return false;
  // Both sides may carry a prefix or capitals: "SHA256:AB12" and "ab12" compare equal. Lowercasing
  // comes first, so that the prefix is found in either case.
  auto hex = [](std::string_view checksum) {
    std::string text = base::ToLower(base::TrimSpace(checksum));
    if (text.starts_with("sha256:")) text.erase(0, 7);
    return text;
  };
  const std::string local = hex(job.Checksum);
  // An empty local checksum never matches. Without that test, a job and a manifest that both lack
  // one would pass as the same bytes whenever their lengths agreed.
  return !local.empty() && remote.ByteLength == job.ByteLength &&
         hex(remote.Checksum.Value) == local;
}

// A generation the cloud has not accepted yet, planned under the id that
// leaves the machine out, is sent under this machine's own id: another
// machine with the same path may have used the first (its key) for other
// bytes, which the cloud refuses for good. A refusal of that kind is then
// tried again under the new key.
void adoptMachineJobID(uploaderState& s, sqlite::ArtifactUpload& job) {
  // Once the cloud has given an artifact id the job id must stay, because the keys of all later
  // steps are built from it.
  if (!job.RemoteArtifactID.empty()) return;
  // Only the form that leaves the machine out: a generation planned under
  // another machine id is that id's lineage, never this one's.
  if (job.ID != artifactJobID(job.SourceType, job.SourceID, job.SourceSessionID, job.Generation))
    return;
  const std::string id = machineArtifactJobID(job.SourceType, job.SourceID, job.SourceSessionID,
                                              job.Generation, s.config.MachineID);
  if (id == job.ID) return;
  // The ledger is renamed first and the object in memory follows only on success, so later saves
  // and keys use the id the row really has.
  auto renamed = sqlite::RenameUnsentArtifactUpload(*s.config.Store, job.ID, id);
  if (!renamed || !*renamed) return;  // kept under its id, tried as it was
  job.ID = id;
  // The refusal belonged to the old key. If it stayed, uploadJob would take the job for finally
  // blocked and stop before trying the new one. These changes are only in memory here; a
  // successful initiate saves them.
  if (job.LastErrorCode == "idempotency_conflict") {
    job.State = kStatePlanned;
    job.LastErrorCode.clear();
    job.LastError.clear();
    job.NextRetryAt = base::Time();
  }
}

// Carries only the part size, which lets completeSetReady judge the stored receipts when there is
// no plan from the cloud at hand.
Plan planOfJob(const sqlite::ArtifactUpload& job) { return Plan{.PartSize = job.PartSize}; }

// recordJobError sets this flag too, but returns before doing so when the row cannot be saved.
// Setting it here keeps the gate known in that case as well.
void noteMachineGate(uploaderState& s, const base::Error& err) {
  if (IsCode(err, "machine_forbidden")) s.machineRevoked = true;
}

bool sendParts(uploaderState& s, const base::Context& ctx, Client& client,
               sqlite::ArtifactUpload& job, Plan plan);

// What follows a successful (re-)initiate.
bool afterInitiate(uploaderState& s, const base::Context& ctx, Client& client,
                   sqlite::ArtifactUpload& job, base::Result<Plan> plan, bool again) {
  // On a first initiate, a refusal under the job's own key may be resolved by learnLineage; if
  // that returns true, nothing more is recorded here. A repeated initiate skips this and records
  // its error directly.
  if (!plan) {
    // A ledger that does not know what the cloud holds of this machine
    // learns it before anything else is decided.
    if (!again && refusedUnderOwnKey(s, job, plan.error()) && learnLineage(s, ctx, client, job))
      return false;
    recordJobError(s, ctx, &job, plan.error());
    noteMachineGate(s, plan.error());
    return false;
  }
  // A repeated initiate must lead back to the artifact the job already has. Another id is a
  // conflict that blocks the job, and the check comes before the assignment below so that the
  // known id is not lost.
  if (again && plan->Artifact.ArtifactID != job.RemoteArtifactID) {
    recordJobError(s, ctx, &job, clientError("idempotency_conflict", false, kStagePlanning));
    return false;
  }
  job.RemoteArtifactID = plan->Artifact.ArtifactID;
  // A plan without a part size leaves the stored one in place, since the receipts already held
  // were cut to that size.
  if (plan->PartSize > 0) job.PartSize = plan->PartSize;
  job.State = kStatePlanned;
  job.LastErrorCode.clear();
  job.LastError.clear();
  job.NextRetryAt = base::Time();
  mergeAcknowledgedNumbers(job, plan->AcknowledgedPartNumbers);
  mergeAcknowledgedReceipts(job, plan->AcknowledgedParts);
  job.UpdatedAt = s.now();
  // The artifact id has to be in the ledger before any part is sent. The next drain then asks for
  // that artifact's status instead of initiating again.
  if (auto st = sqlite::UpsertArtifactUpload(*s.config.Store, job); !st) {
    recordJobError(s, ctx, &job, st.error());
    return false;
  }
  // Tested before the settled states: if all receipts are already held, completing is enough and
  // no part is sent again.
  if (completeSetReady(job, *plan)) return completeFromReceipts(s, ctx, client, job);
  if (remoteSettled(remoteWord(plan->Artifact.State))) {
    applyStatus(s, job,
                artifactsync::Status{.Artifact = plan->Artifact,
                                     .AcknowledgedPartNumbers = plan->AcknowledgedPartNumbers,
                                     .AcknowledgedParts = plan->AcknowledgedParts});
    return true;
  }
  return sendParts(s, ctx, client, job, std::move(*plan));
}

bool resume(uploaderState& s, const base::Context& ctx, Client& client,
            sqlite::ArtifactUpload& job) {
  // No plan is known yet, so the missing parts are worked out from the job alone. The answer
  // supplies the operations for sendParts.
  auto plan = client.Resume(ctx, job.RemoteArtifactID, missingParts(0, "", job),
                            idempotencyKey(job, "resume"));
  if (!plan) {
    recordJobError(s, ctx, &job, plan.error());
    noteMachineGate(s, plan.error());
    return false;
  }
  if (plan->PartSize > 0) job.PartSize = plan->PartSize;
  return sendParts(s, ctx, client, job, std::move(*plan));
}

// The part uploads (at most two attempts, each expiry answered by a resume)
// and the completion.
bool sendParts(uploaderState& s, const base::Context& ctx, Client& client,
               sqlite::ArtifactUpload& job, Plan plan) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    base::Status sent = uploadOperations(s, ctx, client, job, plan);
    if (sent) break;
    base::Error err = sent.error();
    // An expiry can strike midway. Parts sent before it are already stored on the job, so the
    // renewed plan continues after them rather than starting over.
    if (IsCode(err, kCodeUploadExpired) && !job.RemoteArtifactID.empty()) {
      auto renewed = client.Resume(ctx, job.RemoteArtifactID,
                                   missingParts(plan.PartSize, plan.UploadMode, job),
                                   idempotencyKey(job, "resume-expired"));
      if (renewed) {
        if (renewed->PartSize > 0) job.PartSize = renewed->PartSize;
        plan = std::move(*renewed);
        continue;  // after the second attempt, the completion decides
      }
      // The failed resume is the newer cause, so its error replaces the expiry and is the one
      // examined and recorded below.
      err = renewed.error();
    }
    // The artifact was begun from bytes the source no longer has, so it is cancelled in the cloud
    // instead of being completed with mixed content.
    if (IsCode(err, "source_changed") && !job.RemoteArtifactID.empty()) {
      auto cancelled =
          client.Cancel(ctx, job.RemoteArtifactID, idempotencyKey(job, "cancel-source-changed"));
      if (cancelled) {
        applyStatus(s, job, *cancelled);
        // The cloud may answer the cancel with some state other than cancelled. The local job is
        // over in either case, as its source bytes are gone.
        if (job.State != kStateSuperseded) markSuperseded(s, job);
        return false;
      }
    }
    // Also reached when the cancel itself fails; the job then keeps the source_changed error, not
    // the cancel's.
    recordJobError(s, ctx, &job, err);
    return false;
  }
  // Two expiries in a row can end the loop with parts still missing. The job is then retried later
  // and keeps the receipts it has.
  if (!completeSetReady(job, plan)) {
    recordJobError(s, ctx, &job, clientError("part_receipts_pending", true, kStageUpload));
    return false;
  }
  auto done = client.Complete(ctx, job.RemoteArtifactID, receiptsForCompletion(job),
                              idempotencyKey(job, "complete"));
  if (!done) {
    recordJobError(s, ctx, &job, done.error());
    return false;
  }
  applyStatus(s, job, *done);
  return true;
}

}  // namespace

// Depends only on the job and the step: job "j1" gives "strovia-artifact-j1-complete" each time. A
// call repeated after a lost answer therefore carries the same key, and a change to the job id
// changes every key.
std::string idempotencyKey(const sqlite::ArtifactUpload& job, std::string_view step) {
  return "strovia-artifact-" + job.ID + "-" + std::string(step);
}

// States after which the artifact moves no further, good or bad. Processing and searchable are
// left out here, though remoteSettled accepts them.
bool isRemoteTerminal(std::string_view state) {
  const std::string word = remoteWord(state);
  return word == "failed" || word == "expired" || word == "verified" || word == "cancelled" ||
         word == "quarantined";
}

// Compares what applyStatus may change, to decide whether a row needs writing. UpdatedAt is left
// out on purpose: it is set only after a difference is found. Parts are compared in order, so the
// same receipts in another order count as a change.
bool sameArtifactStatus(const sqlite::ArtifactUpload& a, const sqlite::ArtifactUpload& b) {
  auto sameParts = [](const auto& x, const auto& y) {
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
             return p.PartNumber == q.PartNumber && p.ETag == q.ETag && p.Checksum == q.Checksum &&
                    p.Size == q.Size;
           });
  };
  return a.State == b.State && a.LexicalReady == b.LexicalReady &&
         a.SemanticReady == b.SemanticReady && a.SemanticModelVersion == b.SemanticModelVersion &&
         a.SpoolPath == b.SpoolPath && a.LastErrorCode == b.LastErrorCode &&
         a.LastError == b.LastError && a.RetryCount == b.RetryCount &&
         a.NextRetryAt == b.NextRetryAt && sameParts(a.AcknowledgedParts, b.AcknowledgedParts);
}

// Ends a job that no longer needs uploading and saves it at once. The remote id stays on the row.
// Superseded counts as finished, so later errors leave the row's state alone.
void markSuperseded(uploaderState& s, sqlite::ArtifactUpload& job) {
  if (!job.SpoolPath.empty()) {
    (void)removeSpoolPath(s.config.DataDir, job.SpoolPath);  // the spool clean-up takes what stays
    job.SpoolPath.clear();
  }
  job.State = kStateSuperseded;
  job.LastErrorCode.clear();
  job.LastError.clear();
  job.RetryCount = 0;
  job.NextRetryAt = base::Time();
  job.UpdatedAt = s.now();
  (void)sqlite::UpsertArtifactUpload(*s.config.Store,
                                     job);  // the next drain sees the old row and repeats the step
}

// Brings a job in line with one cloud answer: merge the receipts, map the cloud's state to a local
// one, then save if anything differs. Callers need not save afterwards. A job can come out blocked
// or superseded, so the state has to be read again after the call.
void applyStatus(uploaderState& s, sqlite::ArtifactUpload& job,
                 const artifactsync::Status& status) {
  const sqlite::ArtifactUpload before = job;
  mergeAcknowledgedNumbers(job, status.AcknowledgedPartNumbers);
  mergeAcknowledgedReceipts(job, status.AcknowledgedParts);
  job.LexicalReady = status.Processing.LexicalReady;
  job.SemanticReady = status.Processing.SemanticReady;
  job.SemanticModelVersion = status.Processing.SemanticModelVersion;

  const std::string word = remoteWord(status.Artifact.State);
  const bool quarantined = word == "quarantined";
  // Processing and searchable follow verification, so they count as verified too. A quarantined
  // artifact counts only if it carries a verification time; without one it is blocked further
  // down.
  const bool verified = word == "verified" || word == "processing" || word == "searchable" ||
                        (quarantined && status.Artifact.VerifiedAt.has_value());
  // This test has to come before the spool file is removed: on a mismatch, the local copy may be
  // the only one with the right bytes.
  if (verified && !verifiedArtifactMatches(job, status.Artifact.Manifest)) {
    // Storage optimization deletes local sources on the strength of a
    // verified row: a cloud copy of other bytes must never become one.
    job.State = kStateBlocked;
    job.LastErrorCode = kCodeVerifiedArtifactMismatch;
    job.LastError = job.LastErrorCode;
    job.NextRetryAt = base::Time();
    s.health.LastError = job.LastErrorCode;
    // Reported only when the job first enters this state. Otherwise each later poll of the same
    // blocked job would add another failure.
    if (before.State != job.State || before.LastErrorCode != job.LastErrorCode) {
      s.failures.push_back(DrainFailure{
          .SourceType = job.SourceType, .SourcePath = job.SourcePath, .Code = job.LastErrorCode});
    }
  } else if (verified) {
    if (!job.SpoolPath.empty()) {
      (void)removeSpoolPath(s.config.DataDir,
                            job.SpoolPath);  // the spool clean-up takes what stays
      job.SpoolPath.clear();
    }
    job.State = kStateVerified;
    // The upload is done, but a quarantined copy may be withheld: the code
    // keeps storage optimization from counting it as a verified backup.
    job.LastErrorCode = quarantined ? "quarantined" : "";
    job.LastError = job.LastErrorCode;
    job.RetryCount = 0;
    job.NextRetryAt = base::Time();
  } else if (quarantined || word == "failed" || word == "expired") {
    job.State = kStateBlocked;
    // The cloud's code passes through safeCodeText before it is stored, so an overlong one or one
    // holding the token becomes the generic code. Without an error in the answer, the codes
    // already on the job stay.
    if (status.Error) {
      job.LastErrorCode = safeCodeText(status.Error->Code, s.config.Token);
      job.LastError = job.LastErrorCode;
    }
  } else if (word == "planned") {
    job.State = kStatePlanned;
  } else if (word == "uploading") {
    job.State = kStateUploading;
  } else if (word == "uploaded" || word == "verifying" || word.empty()) {
    // An empty state is read as uploaded, which leaves the job waiting for the cloud's verdict
    // rather than sending its bytes again.
    job.State = kStateUploaded;
  } else if (word == "cancelled") {
    // markSuperseded saves the row itself, so the comparison and save below are skipped.
    markSuperseded(s, job);
    return;
  } else {
    // A state this code does not know leads to a retry, not a block, so the job moves on once the
    // cloud reports a known one.
    job.State = kStateRetrying;
    job.LastErrorCode = "unknown_cloud_state";
    job.LastError = "unknown_cloud_state";
  }
  // An answer that changes nothing writes nothing, so UpdatedAt keeps telling when the job last
  // really changed.
  if (!sameArtifactStatus(before, job)) {
    job.UpdatedAt = s.now();
    (void)sqlite::UpsertArtifactUpload(*s.config.Store,
                                       job);  // the next drain applies the status again
  }
}

// The result says whether the cloud was asked, not whether it answered: a failed call is recorded
// on the job and still returns true. Only a job without a remote id returns false.
bool pollStatus(uploaderState& s, const base::Context& ctx, Client& client,
                sqlite::ArtifactUpload& job) {
  if (job.RemoteArtifactID.empty()) return false;
  auto status = client.Status(ctx, job.RemoteArtifactID);
  if (status) {
    applyStatus(s, job, *status);
  } else {
    recordJobError(s, ctx, &job, status.error());
  }
  return true;
}

// Completes without sending a part. The caller must have checked completeSetReady, and the job
// needs its remote id. The key is the one sendParts uses, so both paths ask for the same
// completion.
bool completeFromReceipts(uploaderState& s, const base::Context& ctx, Client& client,
                          sqlite::ArtifactUpload& job) {
  auto done = client.Complete(ctx, job.RemoteArtifactID, receiptsForCompletion(job),
                              idempotencyKey(job, "complete"));
  if (!done) {
    recordJobError(s, ctx, &job, done.error());
    return false;
  }
  applyStatus(s, job, *done);
  return true;
}

base::Status uploadOperations(uploaderState& s, const base::Context& ctx, Client& client,
                              sqlite::ArtifactUpload& job, const Plan& plan) {
  if (job.RemoteArtifactID.empty())
    return base::Fail(clientError("artifact_id_missing", true, kStageUpload));
  job.State = kStateUploading;
  job.UpdatedAt = s.now();
  // The uploading state is saved before the first part goes out; if the ledger cannot be written,
  // nothing is sent.
  TRY(sqlite::UpsertArtifactUpload(*s.config.Store, job));
  mergeAcknowledgedNumbers(job, plan.AcknowledgedPartNumbers);
  mergeAcknowledgedReceipts(job, plan.AcknowledgedParts);
  // Taken after both merges, so parts known to either the ledger or the plan are skipped below.
  std::set<int64_t> held = acknowledgedSet(job);

  // A spool file is the job's own copy, so only jobs read straight from the source need the checks
  // for changes made while uploading.
  const bool spooled = !job.SpoolPath.empty();
  auto sourceChanged = [] {
    return base::Fail(clientError("source_changed", true, kStagePlanning));
  };
  if (!spooled && !sourceWatermarkMatches(job)) return sourceChanged();

  for (const Operation& op : plan.Operations) {
    // A gate that closed meanwhile stops the parts still to go.
    if (auto gate = cloudsync::RequireSourceArtifacts(s.config.DataDir); !gate) {
      const std::string code = sourceArtifactGateCode(gate.error());
      return base::Fail(NewClientError(
          ClientError{.Code = code, .Retryable = false, .Stage = kStageUpload}, gate.error()));
    }
    // Consent is read again for each part, so withdrawing it stops the upload between two parts.
    if (auto agreed = consent::Load(s.config.DataDir); !agreed) {
      return base::Fail(clientError("consent_required", false, kStageUpload, agreed.error()));
    }
    // An operation without a part number, given as 0, is counted as part 1, so that its receipt
    // has a valid number.
    const int64_t number = std::max(op.PartNumber, 1);
    if (held.contains(number)) continue;
    // A part whose time is nearly up is not started. The upload_expired code makes sendParts ask
    // for a renewed plan.
    if (!op.ExpiresAt.After(s.now().Add(kExpiryMargin))) {
      return base::Fail(clientError(kCodeUploadExpired, true, kStageUpload));
    }
    if (!spooled && !sourceBytesStillAvailable(job)) return sourceChanged();

    const int64_t part_size = effectivePartSize(plan.PartSize, job);
    std::unique_ptr<sectionReadCloser> part = TRY(openOperationReader(job, op, part_size));
    // Counts and hashes the bytes as the client reads them, so the receipt describes what was
    // really sent without a second read.
    countingHashReader counted(*part);
    auto receipt = client.Upload(ctx, op, counted);
    // Closed before either result is examined, so that a failed upload does not leave the reader
    // open. If both fail, the upload's error is the one returned.
    base::Status closed = part->Close();
    if (!receipt) return base::Fail(receipt.error());
    if (!closed)
      return base::Fail(clientError("source_unavailable", true, kStageUpload, closed.error()));
    // Too few or too many bytes means that the part does not fit its operation. No receipt is
    // kept, and the error is not retryable.
    if (counted.count() != op.ContentLength)
      return base::Fail(clientError("size_mismatch", false, kStageUpload));

    upsertReceipt(job, sqlite::ArtifactUploadPart{.PartNumber = number,
                                                  .ETag = receipt->ETag,
                                                  .Checksum = counted.hex(),
                                                  .Size = counted.count()});
    job.State = kStateUploading;
    job.UpdatedAt = s.now();
    // Saved after each part, so an interruption loses at most the part under way; the next run
    // finds the others in the acknowledged set.
    TRY(sqlite::UpsertArtifactUpload(*s.config.Store, job));
    held.insert(number);
    // Checked again after the read, because the source may have been cut while the part was being
    // sent.
    if (!spooled && !sourceBytesStillAvailable(job)) return sourceChanged();
  }
  // The loop only checks that the bytes are still available; the full watermark is compared once
  // more before the caller may complete the artifact.
  if (!spooled && !sourceWatermarkMatches(job)) return sourceChanged();
  return base::Ok();
}

// Takes one job as far as it can go in this drain. True means that the cloud's answer was applied,
// not that the artifact is verified; false means that the job stopped on the way, as a rule with
// its error on record.
bool uploadJob(uploaderState& s, const base::Context& ctx, Client& client,
               sqlite::ArtifactUpload& job) {
  // A length of 0 is allowed; only a missing checksum or a negative length stops the job before
  // the cloud is called.
  if (job.Checksum.empty() || job.ByteLength < 0) {
    recordJobError(s, ctx, &job, clientError("manifest_incomplete", true, kStagePlanning));
    return false;
  }
  if (!jobScopeAllowed(s, job)) {
    recordJobError(s, ctx, &job, clientError("scope_blocked", false, kStagePlanning));
    return false;
  }
  // Must run before the blocked test below, since a new id can lift an idempotency conflict, and
  // before any key is built from the id.
  adoptMachineJobID(s, job);
  if (job.State == kStateBlocked && job.RemoteArtifactID.empty() &&
      !isRetryableCode(job.LastErrorCode) && !isRecoverableBlockedCode(job.LastErrorCode)) {
    // A refusal left on record when the cloud could not be asked what it
    // holds: asked now.
    if (refusalOnRecord(s, job)) (void)learnLineage(s, ctx, client, job);  // it records what it met
    return false;
  }
  const Manifest manifest = manifestForJob(s.config.MachineID, job);
  if (job.RemoteArtifactID.empty()) {
    return afterInitiate(s, ctx, client, job,
                         client.Initiate(ctx, manifest, idempotencyKey(job, "initiate")), false);
  }

  auto status = client.Status(ctx, job.RemoteArtifactID);
  if (!status) {
    const base::Error& err = status.error();
    // The cloud knows the artifact but not its object, and no part size was ever stored. The old
    // receipts are dropped and the same initiate is sent again, which must return the same
    // artifact id.
    if (IsCode(err, "object_missing") && job.PartSize == 0) {
      job.AcknowledgedParts.clear();
      return afterInitiate(s, ctx, client, job,
                           client.Initiate(ctx, manifest, idempotencyKey(job, "initiate")), true);
    }
    // An unknown artifact is not given up at once: the resume call decides, and its error is
    // recorded if it fails too.
    if (IsCode(err, kCodeNotFound)) return resume(s, ctx, client, job);
    recordJobError(s, ctx, &job, err);
    return false;
  }
  applyStatus(s, job, *status);
  const std::string word = remoteWord(status->Artifact.State);
  // Verifying counts as settled, so this has to come first: with all receipts held, the completion
  // is sent again instead of just waiting.
  if (word == "verifying" && completeSetReady(job, planOfJob(job)))
    return completeFromReceipts(s, ctx, client, job);
  if (remoteSettled(word)) return true;
  // Everything was sent but the cloud has not moved on, as when an earlier completion was lost.
  // Only the completion is repeated; otherwise the resume below fetches operations for the missing
  // parts.
  if (completeSetReady(job, planOfJob(job))) return completeFromReceipts(s, ctx, client, job);
  mergeAcknowledgedNumbers(job, status->AcknowledgedPartNumbers);
  return resume(s, ctx, client, job);
}

}  // namespace strovia::artifactsync::internal
