// The uploader's inside: its state and the steps a drain is made of, as free
// functions over that state so that tests can drive each one. Only the
// uploader's own files and tests include this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/artifactsync/client/client.h"
#include "core/artifactsync/planner.h"
#include "core/artifactsync/uploader.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

// ---- the state of one Uploader ----

struct uploaderState {
  Config config;  // after defaults; Endpoint and Token set by SetCredentials
  Health health;
  base::Time nextDrainAt;  // zero: the next drain works
  bool machineRevoked = false;
  bool credentialRevoked = false;
  // Ids this data directory gave up (machine::FormerIDs).
  std::vector<std::string> formerMachineIDs;
  // This drain learnt what the cloud holds of a lineage (the next drain then
  // works at once, to plan after it), or proved that another copy of the
  // data directory backs up under this id (it then sends nothing more).
  bool lineageLearned = false;
  bool secondCopyFound = false;
  std::vector<DrainFailure> failures;  // of the current (or last) drain
  databaseWalkMemo walkMemo;

  // A reading of the clock, in UTC.
  base::Time now() const;
  // The planner's view of the configuration.
  PlannerConfig plannerConfig();
};

// The configuration with its defaults applied.
Config withDefaults(Config config);

// ---- the drain (uploader_drain.cpp) ----

void drain(uploaderState& s, const base::Context& ctx);

// Its NextRetryAt is zero or has come.
bool isDue(const sqlite::ArtifactUpload& job, const base::Time& now);
// The cloud knows the job and it can finish: served before new work.
bool activeRemoteUpload(const sqlite::ArtifactUpload& job);
// Older quota-refused generations are superseded, the newest requeued.
void reconcileQuotaBacklog(uploaderState& s, std::vector<sqlite::ArtifactUpload>& jobs);
// Back to "planned" due at `due`, with `code` as its last error (a job the
// cloud knows is left alone). False when nothing was written.
bool requeueQuotaJob(uploaderState& s, sqlite::ArtifactUpload& job, const base::Time& due,
                     std::string_view code = "");
// The job lies under a configured source of this machine, its session is
// not kept local and source-artifact sync is on.
bool jobScopeAllowed(uploaderState& s, const sqlite::ArtifactUpload& job);

// This machine's id, or one this data directory gave up.
bool thisMachine(const uploaderState& s, std::string_view machine_id);

// ---- what the cloud holds of this machine (uploader_identity.cpp) ----

// The code of a job that waits because another copy of this data directory
// backs up under this machine's id too: its uploads wait until a sign-in
// gives this copy an id of its own. It is also the drain's skip reason then.
inline constexpr std::string_view kCodeMachineIDShared = "machine_id_shared";

// Whether the refusal of the job's initiate is one of this machine's own
// key: the cloud holds other bytes under the key of this very generation
// ("idempotency_conflict").
bool refusedUnderOwnKey(const uploaderState& s, const sqlite::ArtifactUpload& job,
                        const base::Error& err);
// Whether the job is such a refusal on record (blocked, never taken by the
// cloud), as a drain that could not ask the cloud then left it.
bool refusalOnRecord(const uploaderState& s, const sqlite::ArtifactUpload& job);
// After such a refusal: asks the cloud what it holds of the job's lineage
// under this machine's id and records it in the ledger (the top of
// uploader_identity.cpp says how), or, when another copy of the data
// directory is proven, blocks the job with kCodeMachineIDShared and records
// the finding (machine::RecordSecondCopy). A failure to ask is recorded on
// the job. False only when the client cannot ask for a manifest (or the job
// has no session): the caller then records the refusal itself.
bool learnLineage(uploaderState& s, const base::Context& ctx, Client& client,
                  sqlite::ArtifactUpload& job);
// Goes on under `id`, which the data directory holds now: the
// configuration's id and the sources of the old one take it, and the former
// ids are read again from the history. Nothing for the id in use or a blank
// one.
void adoptMachineID(uploaderState& s, const std::string& id);

// ---- one job (upload_job.cpp) ----

// "strovia-artifact-<job id>-<step>".
std::string idempotencyKey(const sqlite::ArtifactUpload& job, std::string_view step);
// Moves the job one step on; true when the cloud's artifact needs no more
// upload from here.
bool uploadJob(uploaderState& s, const base::Context& ctx, Client& client,
               sqlite::ArtifactUpload& job);
// Asks for the status of a job with a remote artifact and applies it (or
// records the failure); false when no call was made.
bool pollStatus(uploaderState& s, const base::Context& ctx, Client& client,
                sqlite::ArtifactUpload& job);
void applyStatus(uploaderState& s, sqlite::ArtifactUpload& job, const artifactsync::Status& status);
bool completeFromReceipts(uploaderState& s, const base::Context& ctx, Client& client,
                          sqlite::ArtifactUpload& job);
// Sends every part of the plan that the cloud does not hold yet.
base::Status uploadOperations(uploaderState& s, const base::Context& ctx, Client& client,
                              sqlite::ArtifactUpload& job, const Plan& plan);
void markSuperseded(uploaderState& s, sqlite::ArtifactUpload& job);
// A status changed nothing worth storing.
bool sameArtifactStatus(const sqlite::ArtifactUpload& before, const sqlite::ArtifactUpload& after);
// "failed", "expired", "verified", "cancelled" or "quarantined", trimmed and
// without regard to case.
bool isRemoteTerminal(std::string_view state);

// ---- errors, back-off, recovery (upload_errors.cpp) ----

// A code as it may be stored and shown: 1 to 64 characters of letters,
// digits, "_", "." and "-", not holding `secret` (the bearer token) when
// that is not blank; anything else becomes "artifact_sync_failed".
std::string safeCodeText(std::string_view code, std::string_view secret = "");
// The ClientError's code, else the planner error's, else "disk_pressure"
// for the disk-pressure sentinel, else "artifact_sync_failed"; passed
// through safeCodeText.
std::string safeErrorCode(const base::Error& err, std::string_view secret = "");
// A ClientError's flag, else a planner error's, else true.
bool isRetryableError(const base::Error& err);
// False for the codes a blocked job without a remote artifact never recovers
// from by retrying.
bool isRetryableCode(std::string_view code);
// The gate codes whose jobs go back to work once every gate is open.
bool isRecoverableBlockedCode(std::string_view code);
// "verified", "processing", "searchable", "superseded".
bool isDurablyTerminal(std::string_view state);
// Kinds whose bytes exist only in the spool.
bool requiresSpoolKind(std::string_view kind);
// 5 s x 2^(count - 1), at most 300 s.
base::Duration retryDelay(int64_t retry_count);

void recordJobError(uploaderState& s, const base::Context& ctx, sqlite::ArtifactUpload* job,
                    const base::Error& err);
void recordPlannerError(uploaderState& s, const base::Context& ctx, const base::Error& err);
void blockAndClean(uploaderState& s, const base::Context& ctx, std::string_view code);
void resumeRecoverableBlockedJobs(uploaderState& s, const base::Context& ctx);
void reconcileUnverifiedRecoveryJobs(uploaderState& s, const base::Context& ctx, Client& client);

// ---- health (uploader_health.cpp) ----

void refreshHealth(uploaderState& s, const base::Context& ctx);
void clearRecoveredGateHealth(uploaderState& s);
schema::StringMap healthMetadata(const Health& h);
std::string statusLine(const Health& h);

}  // namespace strovia::artifactsync::internal
