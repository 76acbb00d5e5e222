// One upload pass: the gates, the recovery of blocked jobs, planning, the
// quota back-log, the status polls and the uploads, in that order.
#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "core/artifactsync/client/client_error_code.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/spool.h"
#include "core/artifactsync/upload_parts.h"
#include "core/artifactsync/uploader_internal.h"
#include "core/base/http/transport.h"
#include "core/base/lock.h"
#include "core/base/text.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/machine/history.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/sync_exclusions.h"

namespace strovia::artifactsync::internal {

namespace {

// Runs one upload pass over the ledger and leaves its outcome in s.health. drain is the entry:
// behind the spool lock it checks consent, revocation and sign-in, then plans, polls jobs the
// cloud still works on and uploads the rest, while the smaller functions decide which job is due,
// already started or in scope. The job list is read once, after planning, and later steps change
// those rows in place, so the upload loop sees the state a poll has just set. nextDrainAt in
// uploaderState paces the passes.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The whole health replaced by one outcome of a drain that could not start.
void replaceHealth(uploaderState& s, std::string_view state, std::string_view last_error,
                   std::string_view skip_reason) {
  // Counts of the previous pass go too: drain ends here when the ledger is absent or could not be
  // read, so they could not be brought up to date.
  s.health = Health{};
  s.health.State = state;
  s.health.LastError = last_error;
  s.health.SkipReason = skip_reason;
}

void skipWith(uploaderState& s, const base::Context& ctx, std::string_view state,
              std::string_view reason) {
  // The refresh has to come first: it writes State from the ledger and would overwrite the gate's
  // verdict if it ran last.
  refreshHealth(s, ctx);
  s.health.State = state;
  s.health.SkipReason = reason;
}

// The control-plane client of one drain: every request of the drain goes
// through one HTTP session, so a multi-part upload shakes hands once.
HTTPClient drainClient(const uploaderState& s) {
  http::ClientOptions options =
      s.config.HTTPClient ? s.config.HTTPClient->options() : http::ClientOptions{};
  // A transport set by the configured client wins; the session transport only fills the gap.
  if (!options.transport) options.transport = http::NewSessionTransport();
  HTTPClient client = NewHTTPClient(s.config.Endpoint, s.config.Token, http::Client(options));
  if (s.config.Now != nullptr) client.Now = [clock = s.config.Now] { return clock->Now().UTC(); };
  return client;
}

}  // namespace

// A zero NextRetryAt means no wait is set. The bound is inclusive: a retry set for 10:00:00 is due
// at exactly 10:00:00.
bool isDue(const sqlite::ArtifactUpload& job, const base::Time& now) {
  return job.NextRetryAt.IsZero() || !now.Before(job.NextRetryAt);
}

bool activeRemoteUpload(const sqlite::ArtifactUpload& job) {
  if (job.RemoteArtifactID.empty()) return false;
  if (job.State == kStatePlanned || job.State == kStateUploading || job.State == kStateRetrying)
    return true;
  // For an uploaded job completeSetReady decides, given the part size recorded on the job and not
  // one from the configuration.
  return job.State == kStateUploaded && completeSetReady(job, Plan{.PartSize = job.PartSize});
}

// Gives the job a fresh retry count but keeps the code as its last error, so the reason stays on
// record. False means either that a remote id exists and the job was left alone, or that the store
// write failed; in the second case the job in memory has changed already.
bool requeueQuotaJob(uploaderState& s, sqlite::ArtifactUpload& job, const base::Time& due,
                     std::string_view code) {
  if (!job.RemoteArtifactID.empty()) return false;
  job.State = kStatePlanned;
  job.LastErrorCode = std::string(code);
  job.LastError = std::string(code);
  job.RetryCount = 0;
  job.NextRetryAt = due;
  job.UpdatedAt = s.now();
  if (!sqlite::UpsertArtifactUpload(*s.config.Store, job)) {
    s.health.LastError = "local_store_unavailable";
    return false;
  }
  return true;
}

// Reduces the jobs held back by quota to the newest generation of their lineage. The newest is
// taken over jobs in whatever state: if 3 and 4 wait on quota and 5 is verified, both are
// superseded; if only 3 and 4 exist, 3 is superseded and 4 is requeued with a zero retry time,
// which makes it due in this same drain.
void reconcileQuotaBacklog(uploaderState& s, std::vector<sqlite::ArtifactUpload>& jobs) {
  using lineage = std::tuple<std::string, std::string, std::string>;
  std::map<lineage, uint64_t> newest;
  for (const auto& job : jobs) {
    uint64_t& g = newest[{job.SourceType, job.SourceID, job.SourceSessionID}];
    g = std::max(g, job.Generation);
  }
  for (auto& job : jobs) {
    if (job.State != kStateRetrying || job.LastErrorCode != kCodeQuotaExceeded ||
        !job.RemoteArtifactID.empty()) {
      continue;
    }
    if (job.Generation < newest[{job.SourceType, job.SourceID, job.SourceSessionID}]) {
      markSuperseded(s, job);
    } else {
      (void)requeueQuotaJob(s, job, base::Time());  // its failure shows in the health
    }
  }
}

// Former ids count as well, so a source still stamped with an id this data directory once had is
// not taken for another machine's.
bool thisMachine(const uploaderState& s, std::string_view machine_id) {
  return machine_id == s.config.MachineID ||
         std::find(s.formerMachineIDs.begin(), s.formerMachineIDs.end(), machine_id) !=
             s.formerMachineIDs.end();
}

// Holds a job already in the ledger against the present settings. It fails closed: an exclusion
// list that cannot be read denies the job, just as a missing source does.
bool jobScopeAllowed(uploaderState& s, const sqlite::ArtifactUpload& job) {
  if (!cloudsync::RequireSourceArtifacts(s.config.DataDir)) return false;
  const bool sourced =
      std::any_of(s.config.Sources.begin(), s.config.Sources.end(), [&](const auto& src) {
        return src.SourceType == job.SourceType && pathWithin(job.SourcePath, src.Root) &&
               (blank(src.MachineID) || thisMachine(s, src.MachineID));
      });
  if (!sourced) return false;
  auto excluded = sqlite::ListSyncExcludedSessionIDs(*s.config.Store);
  return excluded && !excluded->contains(job.SessionID);
}

void drain(uploaderState& s, const base::Context& ctx) {
  // Reset ahead of the interval check, so a pass that comes too early does not repeat the failures
  // of the one before.
  s.credentialRevoked = false;
  s.failures.clear();
  const base::Time now = s.now();
  if (now.Before(s.nextDrainAt)) {
    refreshHealth(s, ctx);
    return;
  }
  // Set before the gates, so a drain that a gate stops also waits a full interval. Only the end of
  // a pass moves it back to now.
  s.nextDrainAt = now.Add(s.config.UploadInterval);

  if (s.config.Store == nullptr)
    return replaceHealth(s, kStateBlocked, "", "local_store_unavailable");
  auto revoked = sqlite::ArtifactMachineRevoked(*s.config.Store, s.config.MachineID);
  if (!revoked) return replaceHealth(s, kStateRetrying, "local_store_unavailable", "");
  s.machineRevoked = *revoked;

  // Another drain of this data directory (the daemon, a restore's backfill)
  // is writing, sending or cleaning the spool: this one keeps out of it.
  auto spool_lock = lockSpool(s.config.DataDir);
  if (!spool_lock) {
    refreshHealth(s, ctx);
    // A lock held elsewhere is no error: State stays as the refresh found it and just the skip
    // reason is set.
    if (base::Is(spool_lock.error(), base::ErrLocked)) {
      s.health.SkipReason = "drain_in_progress";
      return;
    }
    s.health.State = kStateRetrying;
    s.health.LastError = "spool_unavailable";
    s.health.SkipReason = "spool_unavailable";
    return;
  }

  if (auto gate = cloudsync::RequireSourceArtifacts(s.config.DataDir); !gate) {
    return blockAndClean(s, ctx, sourceArtifactGateCode(gate.error()));
  }
  if (!consent::Load(s.config.DataDir)) return blockAndClean(s, ctx, "consent_required");
  if (s.machineRevoked) return skipWith(s, ctx, kStateBlocked, "machine_forbidden");
  // Another copy of this data directory backs up under this id: nothing
  // more goes under it until a sign-in gives this copy one of its own.
  if (machine::SecondCopyFound(s.config.DataDir, s.config.MachineID))
    return skipWith(s, ctx, kStateBlocked, kCodeMachineIDShared);
  if (blank(s.config.Endpoint) || blank(s.config.Token))
    return skipWith(s, ctx, kStateBlocked, "login_required");

  resumeRecoverableBlockedJobs(s, ctx);
  // The gates have passed by now, so codes that an earlier drain left for them no longer hold.
  clearRecoveredGateHealth(s);

  // Declared outside the condition because the client reference below points into it for the rest
  // of the drain.
  std::optional<HTTPClient> built;
  if (s.config.Client == nullptr) built = drainClient(s);
  Client& client = s.config.Client != nullptr ? *s.config.Client : *built;

  reconcileUnverifiedRecoveryJobs(s, ctx, client);

  planner p = newPlanner(s.plannerConfig());
  // Disk pressure stops new planning only; jobs already in the ledger can still be polled and
  // sent. Other planner errors end the pass.
  if (auto planned = p.plan(ctx); !planned && !isDiskPressureError(planned.error())) {
    recordPlannerError(s, ctx, planned.error());
    if (IsCode(planned.error(), "machine_forbidden")) s.machineRevoked = true;
    refreshHealth(s, ctx);
    return;
  }

  auto listed = sqlite::ListArtifactUploads(*s.config.Store);
  if (!listed) return replaceHealth(s, kStateRetrying, "local_store_unavailable", "");
  std::vector<sqlite::ArtifactUpload> jobs = std::move(*listed);
  reconcileQuotaBacklog(s, jobs);

  const int64_t limit = s.config.DrainJobLimit;
  int64_t polls = 0, changed = 0;
  for (auto& job : jobs) {
    if (ctx.Done() || polls >= limit) break;
    if (!isDue(job, now) || job.State == kStateSearchable || job.State == kStateSuperseded)
      continue;
    // A blocked job with a remote id has something to ask the cloud about. One without goes to the
    // upload loop instead.
    const bool waits = job.State == kStateProcessing ||
                       (job.State == kStateBlocked && !job.RemoteArtifactID.empty());
    if (!waits) continue;
    const std::string before = job.State;
    if (pollStatus(s, ctx, client, job)) {
      ++polls;
      if (job.State != before) ++changed;
    }
  }

  // Sorted after the polls, since they change states. Started uploads go first, then jobs with no
  // retry time, then those whose wait has run out; ties keep the ledger's order. A retrying job
  // with a remote id thus precedes a fresh planned one.
  std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) {
    const bool a_active = activeRemoteUpload(a), b_active = activeRemoteUpload(b);
    if (a_active != b_active) return a_active;
    return a.NextRetryAt.IsZero() && !b.NextRetryAt.IsZero();
  });
  int64_t attempts = 0, progressed = 0;
  for (auto& job : jobs) {
    if (attempts >= limit || ctx.Done()) break;
    if (!isDue(job, now)) continue;
    // Blocked jobs without a remote id pass this filter and get another try once due.
    if (job.State == kStateSearchable || job.State == kStateSuperseded ||
        job.State == kStateVerified || job.State == kStateProcessing ||
        (job.State == kStateBlocked && !job.RemoteArtifactID.empty())) {
      continue;
    }
    if (uploadJob(s, ctx, client, job)) {
      s.health.LastSuccess = now;
      ++progressed;
    }
    // Failed uploads count too, so the limit bounds the work of a pass and not its successes.
    ++attempts;
    // Both conditions concern the machine id as a whole, not this one job, so the remaining jobs
    // are left for later.
    if (s.machineRevoked || s.secondCopyFound) break;
  }

  // Consent can be withdrawn while the uploads run, so the gate is read again.
  if (auto gate = cloudsync::RequireSourceArtifacts(s.config.DataDir); !gate) {
    return blockAndClean(s, ctx, sourceArtifactGateCode(gate.error()));
  }
  refreshHealth(s, ctx);
  // Follows the refresh, which would otherwise replace the blocked state. Returning here also
  // keeps the full interval before the next drain.
  if (std::exchange(s.secondCopyFound, false)) {
    s.health.State = kStateBlocked;
    s.health.SkipReason = std::string(kCodeMachineIDShared);
    return;
  }
  // What the cloud holds is on record now: the next drain plans after it.
  if (std::exchange(s.lineageLearned, false)) s.nextDrainAt = now;
  // A full batch may have left work behind, so the next drain need not wait. Headway is required
  // as well: with a limit of 20, 20 attempts and one success lead straight to another pass, while
  // 20 failures wait out the interval instead of looping.
  if ((attempts >= limit && progressed > 0) || (polls >= limit && changed > 0)) s.nextDrainAt = now;
}

}  // namespace strovia::artifactsync::internal
