// The planning pass and the numbering of generations.
#include "core/artifactsync/planner.h"

#include <algorithm>

#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/spool_path.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/cloudsync/state.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

planner::planner(PlannerConfig config) : config_(std::move(config)) {}

planner newPlanner(const PlannerConfig& config) { return planner(config); }

// Each call reads the clock anew, so timestamps taken one after another within a pass can differ
// slightly.
base::Time planner::now() const {
  const base::Clock& clock = config_.Now != nullptr ? *config_.Now : base::SystemClock();
  return clock.Now().UTC();
}

// Gate, spool cleanup and scope cleanup come before any file is looked at; then every discovered
// file is matched to a source and planned alone. A failure either skips its file or ends the pass:
// a plannerError that is not retryable skips, while a retryable one, or an error without that
// payload, ends it.
base::Result<std::vector<sqlite::ArtifactUpload>> planner::plan(const base::Context& ctx) {
  if (config_.Store == nullptr) return base::Fail(newPlannerError("local_store_unavailable", true));
  if (auto gate = cloudsync::RequireSourceArtifacts(config_.DataDir); !gate) {
    return base::Fail(newPlannerError(sourceArtifactGateCode(gate.error()), false, gate.error()));
  }
  if (base::TrimSpace(config_.MachineID).empty()) {
    return base::Fail(newPlannerError("machine_required", false));
  }
  // Comes before any newest job is looked up, so a spool path dropped here is already gone from
  // the row when spoolAvailable judges it.
  TRY(cleanupSpool(ctx, true));
  const sessionIndex index = TRY(loadSessionIndex(ctx));
  // Done before the check for empty sources, so that unfinished jobs out of scope are blocked even
  // when no source is selected and the pass then fails.
  TRY(cleanOutOfScopeJobs(ctx, index));

  const std::vector<capture::SourceConfig> sources = selectedSources();
  if (sources.empty()) {
    return base::Fail(newPlannerError("source_scope_blocked", false, errScopeBlocked));
  }
  auto files = capture::DiscoverFiles(ctx, sources);
  if (!files) return base::Fail(newPlannerError("source_discovery_failed", true, files.error()));

  std::vector<sqlite::ArtifactUpload> jobs;
  // A file under two nested roots is discovered twice; it is one job.
  auto sorted = [&jobs] {
    // std::unique drops only neighbours, so equal ids must be sorted together first: b, a, b
    // becomes a, b, b and then a, b. The order by id is also what plan promises its caller.
    std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    jobs.erase(std::unique(jobs.begin(), jobs.end(),
                           [](const auto& a, const auto& b) { return a.ID == b.ID; }),
               jobs.end());
    return jobs;
  };
  for (const capture::SourceFile& file : *files) {
    // A cancelled context stops the pass between two files; rows written for earlier files stay.
    TRY(ctx.Err());
    const capture::SourceConfig* source = nullptr;
    // The first source in the list that matches wins, not the deepest root. Under nested roots the
    // list order therefore decides which root is stored as the job's SourceRoot.
    for (const capture::SourceConfig& s : sources) {
      if (s.SourceType == file.SourceType && pathWithin(file.Path, s.Root)) {
        source = &s;
        break;
      }
    }
    if (source == nullptr || !sourceMachineAllowed(file, *source)) continue;

    if (isDatabaseArtifact(file)) {
      auto planned = planDatabaseFile(ctx, file, *source, index);
      if (planned) {
        jobs.insert(jobs.end(), planned->begin(), planned->end());
        continue;
      }
      const base::Error& err = planned.error();
      // Tested before the retryable flag, because a disk-pressure failure marked as not retryable
      // would otherwise just skip this file and never reach the caller.
      if (isDiskPressureError(err)) return base::Fail(err);
      if (const auto* pe = base::As<plannerError>(err); pe != nullptr && !pe->retryable) continue;
      return base::Fail(err);
    }

    auto planned = planFile(ctx, file, *source, index);
    if (planned) {
      // Success with an empty optional means nothing is due for the file. The double dereference
      // unwraps first the result, then the optional.
      if (planned->has_value()) jobs.push_back(std::move(**planned));
      continue;
    }
    const base::Error& err = planned.error();
    // Skips this file alone, whatever its retryable flag says, so that logs and whole files later
    // in the list are still planned in this pass.
    if (base::Is(err, errPlanningBounded)) continue;
    if (isDiskPressureError(err)) return base::Fail(err);
    if (const auto* pe = base::As<plannerError>(err); pe != nullptr && !pe->retryable) continue;
    return base::Fail(err);
  }
  return sorted();
}

// Kinds other than the two spooled ones need no spool file and always pass. For those two a
// recorded path decides alone: a verified job whose recorded file is missing counts as
// unavailable, while a verified job with no path counts as available.
bool spoolAvailable(const sqlite::ArtifactUpload& job) {
  if (job.Kind != kKindSourceNativeProjection && job.Kind != kKindSQLiteSnapshot) return true;
  if (!job.SpoolPath.empty()) {
    auto info = base::Stat(job.SpoolPath);
    return info && info->IsRegular();
  }
  return job.State == kStateVerified || job.State == kStateProcessing ||
         job.State == kStateSearchable;
}

// Ends in one of two ways: the newest job is handed back under its own id and number, or newJob
// numbers the next generation. `latest` is taken by value because it is edited on the way. Kind,
// coverage, checkpoint, length and checksum are left for the caller to set.
sqlite::ArtifactUpload planner::jobForGeneration(const capture::SourceFile& file,
                                                 const capture::SourceConfig& source,
                                                 const schema::Session& session,
                                                 std::optional<sqlite::ArtifactUpload> latest,
                                                 std::string_view kind,
                                                 std::string_view checkpoint) {
  // A spooled job has lost its file. If it has a remote id, its row is blocked and a new
  // generation follows. If not, it is turned back into an unhashed job, which the test below can
  // then reuse.
  if (latest && (kind == kKindSourceNativeProjection || kind == kKindSQLiteSnapshot) &&
      !spoolAvailable(*latest)) {
    latest->SpoolPath.clear();
    if (!latest->RemoteArtifactID.empty()) {
      latest->State = kStateBlocked;
      latest->LastErrorCode = "spool_regeneration_required";
      latest->LastError = "spool_regeneration_required";
      latest->UpdatedAt = now();
      // The blocked row only explains itself to the user; a new generation
      // follows whether or not it was written.
      (void)sqlite::UpsertArtifactUpload(*config_.Store, *latest);
    } else {
      // Length and acknowledged parts describe the lost bytes, and the empty checksum is what lets
      // the next test treat the job as never hashed.
      latest->Checksum.clear();
      latest->ByteLength = 0;
      latest->AcknowledgedParts.clear();
    }
  }
  if (latest && latest->RemoteArtifactID.empty() && latest->Checksum.empty()) {
    // All three must match, or the row would describe another state of the source. On reuse the
    // id, generation and creation time stay, so repeated attempts at generation 3 remain
    // generation 3 instead of using up numbers.
    if (latest->Watermark == file.Watermark && latest->Kind == kind &&
        latest->Checkpoint == checkpoint) {
      sqlite::ArtifactUpload job = std::move(*latest);
      job.SourceType = file.SourceType;
      job.SourceRoot = normalizeLocalPath(source.Root);
      job.SourcePath = normalizeLocalPath(file.Path);
      job.SourceID = sourceIdentity(file.SourceType, file.Path);
      job.SourceSessionID = session.SourceSessionID;
      job.SessionID = session.ID;
      job.LastErrorCode.clear();
      job.LastError.clear();
      job.NextRetryAt = base::Time();
      job.State = kStatePlanned;
      job.UpdatedAt = now();
      return job;
    }
    // An unhashed generation that no longer describes the source: its
    // number is not given again, its row and spool file go.
    if (!latest->SpoolPath.empty()) (void)removeSpoolPath(config_.DataDir, latest->SpoolPath);
    (void)sqlite::DeleteArtifactUpload(*config_.Store, latest->ID);
  }
  // `latest` still carries its generation here even when its row was just deleted, so a dropped
  // generation 4 is followed by 5.
  return newJob(file, source, session, latest);
}

bool planner::thisMachine(std::string_view machine_id) const {
  if (machine_id == config_.MachineID) return true;
  return std::find(config_.FormerMachineIDs.begin(), config_.FormerMachineIDs.end(), machine_id) !=
         config_.FormerMachineIDs.end();
}

// Finds the lineage by computing the job's id again under each former machine id and comparing it
// with the stored one.
bool planner::formerLineage(const sqlite::ArtifactUpload& job) const {
  for (const std::string& former : config_.FormerMachineIDs) {
    // A former id equal to the current one would make this machine's own jobs look given up.
    if (former == config_.MachineID || base::TrimSpace(former).empty()) continue;
    if (job.ID == machineArtifactJobID(job.SourceType, job.SourceID, job.SourceSessionID,
                                       job.Generation, former))
      return true;
  }
  return false;
}

// Works on a copy, so the caller's job keeps its old state and spool path. The file is removed
// before the path is cleared, since the path is needed to find it.
void planner::retire(sqlite::ArtifactUpload job) {
  if (!job.SpoolPath.empty()) (void)removeSpoolPath(config_.DataDir, job.SpoolPath);
  job.SpoolPath.clear();
  job.State = kStateSuperseded;
  job.LastErrorCode.clear();
  job.LastError.clear();
  job.RetryCount = 0;
  job.NextRetryAt = base::Time();
  job.UpdatedAt = now();
  (void)sqlite::UpsertArtifactUpload(*config_.Store, job);  // the next pass retires it again
}

bool planner::takeLineage(std::optional<sqlite::ArtifactUpload>& latest,
                          std::string_view watermark) {
  if (!latest) return false;
  // Checked before the former lineage, so a row another copy wrote is never retired or reported as
  // current here.
  if (anotherCopys(*latest)) {
    numberOnly(*latest);
    return false;
  }
  // A job of this machine's own lineage passes through untouched, and the callers go on from it.
  if (!formerLineage(*latest)) return false;
  if (!latest->RemoteArtifactID.empty() && latest->Watermark == watermark) return true;
  const bool done = latest->State == kStateVerified || latest->State == kStateProcessing ||
                    latest->State == kStateSearchable || latest->State == kStateSuperseded;
  // Must come before numberOnly, which clears the spool path that retire needs to remove the file.
  if (latest->RemoteArtifactID.empty() && !done) retire(*latest);
  numberOnly(*latest);
  return false;
}

// The state alone is not enough: retire also writes superseded rows, but with the error code
// cleared.
bool planner::anotherCopys(const sqlite::ArtifactUpload& job) {
  return job.State == kStateSuperseded && job.LastErrorCode == kCodeAnotherCopy;
}

// Id, generation, state and error code stay, because newJob reads them again through formerLineage
// and anotherCopys to decide on the parent. With the kind cleared, spoolAvailable returns true, so
// jobForGeneration does not block the row for a lost spool file.
void planner::numberOnly(sqlite::ArtifactUpload& job) {
  // Nothing of it matches what is planned now, and it has no spool file of
  // this lineage.
  job.Watermark.clear();
  job.Checkpoint.clear();
  job.Coverage.clear();
  job.Kind.clear();
  job.Checksum.clear();
  job.SpoolPath.clear();
}

sqlite::ArtifactUpload planner::newJob(const capture::SourceFile& file,
                                       const capture::SourceConfig& source,
                                       const schema::Session& session,
                                       const std::optional<sqlite::ArtifactUpload>& latest) {
  sqlite::ArtifactUpload job;
  job.State = kStatePlanned;
  // With no earlier job this gives generation 1 and parent 0. After generation 4 of the own
  // lineage it gives 5 with parent 4; after a generation 4 planned under a former id it gives 5
  // with parent 0.
  job.Generation = latest ? latest->Generation + 1 : 1;
  // A new lineage under this id, or one that starts the source anew after
  // another copy's generation, has no parent of its own.
  job.ParentGeneration =
      latest && !formerLineage(*latest) && !anotherCopys(*latest) ? latest->Generation : 0;
  job.SourceType = file.SourceType;
  job.SourceRoot = normalizeLocalPath(source.Root);
  job.SourcePath = normalizeLocalPath(file.Path);
  job.SourceID = sourceIdentity(file.SourceType, file.Path);
  job.SourceSessionID = session.SourceSessionID;
  job.SessionID = session.ID;
  // Built from the type, source id, session id and generation set above, so those must be filled
  // in first. The current machine id goes in too, which is what formerLineage relies on.
  job.ID = machineArtifactJobID(job.SourceType, job.SourceID, job.SourceSessionID, job.Generation,
                                config_.MachineID);
  job.Watermark = file.Watermark;
  job.CapturedAt = now();
  job.CreatedAt = now();
  job.UpdatedAt = now();
  return job;
}

}  // namespace strovia::artifactsync::internal
