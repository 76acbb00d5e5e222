// A refusal of this machine's own key (the cloud holds other bytes under
// the key of a generation this data directory is about to send) says the
// ledger does not know what the cloud holds of its own machine: the archive
// was lost, or put back from an older copy, and the ledger numbers
// generations the cloud has already. Or another copy of the data directory
// backs up under the same id. The two are told apart before anything
// changes: the cloud is asked what it holds of the session under this
// machine's id (a restore manifest scoped to both), and each generation is
// held against the file this copy reads now:
//
// - a growing log whose prefix hash this file continues, or any other kind
//   of artifact, is this machine's own history: the ledger takes it as
//   verified and goes on after it, sending nothing the cloud has;
// - a segment this file does not continue was written by another history.
//   Seen for the first time, it may be this copy's own, abandoned (a home
//   put back as well): the ledger records it as another copy's and goes on
//   after it with a segment that starts the file anew. Seen again with
//   more of it since, that other history is still growing: a second live
//   copy is proven, recorded (machine/history.h), and this copy's uploads
//   wait until `strovia login` gives it an id of its own. The id is never
//   replaced here.
#include <algorithm>
#include <optional>

#include "core/artifactsync/client/client_error_code.h"
#include "core/artifactsync/file_hash.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/spool_path.h"
#include "core/artifactsync/uploader_internal.h"
#include "core/base/text.h"
#include "core/machine/history.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

namespace {

namespace arestore = artifactsync::restore;

// Only a key of this machine's own: the one that leaves the machine out
// may have been used by any machine with the same path.
bool keyOfThisMachine(const uploaderState& s, const sqlite::ArtifactUpload& job) {
  return !base::TrimSpace(s.config.MachineID).empty() &&
         job.ID == machineArtifactJobID(job.SourceType, job.SourceID, job.SourceSessionID,
                                        job.Generation, s.config.MachineID);
}

std::string checksumHex(std::string_view checksum) {
  std::string text = base::ToLower(base::TrimSpace(checksum));
  if (text.starts_with("sha256:")) text.erase(0, 7);
  return text;
}

// The generations the cloud holds of the job's lineage under this
// machine's id, oldest first, one per generation.
std::vector<arestore::Artifact> heldOfLineage(const uploaderState& s,
                                              const sqlite::ArtifactUpload& job,
                                              const arestore::Manifest& manifest) {
  std::vector<arestore::Artifact> held;
  for (const arestore::Entry& e : manifest.Entries) {
    if (!e.Artifact || e.Classification != arestore::kClassificationSourceBacked) continue;
    const arestore::Artifact& a = *e.Artifact;
    if (a.MachineID != s.config.MachineID || a.SourceType != job.SourceType ||
        a.SourceID != job.SourceID || a.SourceSessionID != job.SourceSessionID || a.Generation == 0)
      continue;
    held.push_back(a);
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const auto& a, const auto& b) { return a.Generation < b.Generation; });
  held.erase(std::unique(held.begin(), held.end(),
                         [](const auto& a, const auto& b) { return a.Generation == b.Generation; }),
             held.end());
  return held;
}

// Whether this copy's file continues each held generation: a segment only
// when the file's prefix up to the segment's end has the segment's prefix
// hash. What cannot be judged (another kind, a checkpoint that does not
// parse, a file that cannot be read) counts as continued: only bytes proven
// other than this copy's make another history.
std::vector<bool> continuedHere(const sqlite::ArtifactUpload& job,
                                const std::vector<arestore::Artifact>& held) {
  std::vector<bool> own(held.size(), true);
  struct segment {
    int64_t end;
    std::string prefix_hash;
    size_t at;  // in `held`
  };
  std::vector<segment> segments;
  for (size_t i = 0; i < held.size(); ++i) {
    if (base::ToLower(held[i].Coverage.Mode) != kCoverageSegment) continue;
    auto cp = parseByteCheckpointDetails(held[i].Coverage.Checkpoint);
    if (!cp) continue;
    segments.push_back(segment{cp->end, base::ToLower(cp->prefix_hash), i});
  }
  if (segments.empty() || job.SourcePath.empty()) return own;
  std::sort(segments.begin(), segments.end(),
            [](const segment& a, const segment& b) { return a.end < b.end; });
  std::vector<int64_t> ends;
  for (const segment& seg : segments) ends.push_back(seg.end);
  auto hashes = hashFilePrefixes(job.SourcePath, ends);
  if (!hashes) return own;
  for (size_t k = 0; k < segments.size(); ++k)
    own[segments[k].at] = !(*hashes)[k].empty() && (*hashes)[k] == segments[k].prefix_hash;
  return own;
}

// The ledger row of a generation the cloud holds.
sqlite::ArtifactUpload rowOfHeld(const uploaderState& s, const sqlite::ArtifactUpload& job,
                                 const arestore::Artifact& a, bool own, const base::Time& now) {
  sqlite::ArtifactUpload row;
  row.ID = machineArtifactJobID(job.SourceType, job.SourceID, job.SourceSessionID, a.Generation,
                                s.config.MachineID);
  row.SourceType = job.SourceType;
  row.SourceRoot = job.SourceRoot;
  row.SourcePath = job.SourcePath;
  row.SourceID = job.SourceID;
  row.SourceSessionID = job.SourceSessionID;
  row.SessionID = job.SessionID;
  row.Generation = a.Generation;
  row.ParentGeneration = a.ParentGeneration;
  row.Kind = a.ArtifactKind;
  row.Coverage = base::ToLower(a.Coverage.Mode);
  row.Checkpoint = a.Coverage.Checkpoint;
  row.ParserHint = a.ParserVersion;
  row.ContentType = a.ContentType;
  row.ByteLength = a.ByteLength;
  row.Checksum = checksumHex(a.Checksum);
  row.CapturedAt = a.CapturedAt;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  if (own) {
    row.RemoteArtifactID = a.ArtifactID;
    row.State = std::string(kStateVerified);
  } else {
    // Never this copy's to finish, poll or trust.
    row.State = std::string(kStateSuperseded);
    row.LastErrorCode = std::string(kCodeAnotherCopy);
    row.LastError = row.LastErrorCode;
  }
  return row;
}

// Whether `row` describes the same state of the source as the job it
// takes the place of, so that the planner finds nothing new to send.
bool sameAsJob(const sqlite::ArtifactUpload& row, const sqlite::ArtifactUpload& job) {
  if (row.Coverage == kCoverageSegment) {
    auto held = parseByteCheckpointDetails(row.Checkpoint);
    auto planned = parseByteCheckpointDetails(job.Checkpoint);
    return held && planned && held->end == planned->end &&
           base::ToLower(held->prefix_hash) == base::ToLower(planned->prefix_hash);
  }
  return !job.Checksum.empty() && checksumHex(job.Checksum) == row.Checksum;
}

void removeJobSpool(uploaderState& s, sqlite::ArtifactUpload& job) {
  if (job.SpoolPath.empty()) return;
  (void)removeSpoolPath(s.config.DataDir, job.SpoolPath);  // the spool clean-up takes what stays
  job.SpoolPath.clear();
}

}  // namespace

bool refusedUnderOwnKey(const uploaderState& s, const sqlite::ArtifactUpload& job,
                        const base::Error& err) {
  return IsCode(err, "idempotency_conflict") && keyOfThisMachine(s, job);
}

bool refusalOnRecord(const uploaderState& s, const sqlite::ArtifactUpload& job) {
  return job.State == kStateBlocked && job.RemoteArtifactID.empty() &&
         job.LastErrorCode == "idempotency_conflict" && keyOfThisMachine(s, job);
}

bool learnLineage(uploaderState& s, const base::Context& ctx, Client& client,
                  sqlite::ArtifactUpload& job) {
  auto* cloud = dynamic_cast<arestore::RestoreClient*>(&client);
  if (cloud == nullptr || base::TrimSpace(job.SessionID).empty()) return false;
  const arestore::Scope scope{
      .Mode = "selective", .MachineIDs = {s.config.MachineID}, .SessionIDs = {job.SessionID}};
  const base::Time now = s.now();
  auto manifest = cloud->CreateRestoreManifest(
      ctx, scope, idempotencyKey(job, "lineage-" + std::to_string(now.UnixNanoseconds())));
  if (!manifest) {
    // The job waits as the failure says, and is refused and asks again.
    recordJobError(s, ctx, &job, manifest.error());
    return true;
  }
  const std::vector<arestore::Artifact> held = heldOfLineage(s, job, *manifest);
  const std::vector<bool> continued = continuedHere(job, held);

  // What the ledger holds of those generations already.
  std::vector<std::optional<sqlite::ArtifactUpload>> known(held.size());
  uint64_t seen_other = 0;  // the newest generation an earlier look found another copy's
  for (size_t i = 0; i < held.size(); ++i) {
    const std::string id = machineArtifactJobID(job.SourceType, job.SourceID, job.SourceSessionID,
                                                held[i].Generation, s.config.MachineID);
    auto row = sqlite::IfFound(sqlite::GetArtifactUpload(*s.config.Store, id));
    if (!row) {
      recordJobError(s, ctx, &job, row.error());
      return true;
    }
    known[i] = std::move(*row);
    if (known[i] && known[i]->State == kStateSuperseded &&
        known[i]->LastErrorCode == kCodeAnotherCopy)
      seen_other = std::max(seen_other, held[i].Generation);
  }
  std::vector<bool> own(held.size());
  uint64_t newest_other = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    // What this data directory sent itself is its own, whatever its file
    // holds now.
    const bool sent_here = known[i] && known[i]->State == kStateVerified &&
                           known[i]->RemoteArtifactID == held[i].ArtifactID;
    own[i] = sent_here || continued[i];
    if (!own[i]) newest_other = std::max(newest_other, held[i].Generation);
  }

  if (seen_other > 0 && newest_other > seen_other) {
    // The other history went on since it was first seen: a second copy
    // backs up under this id. Nothing is replaced; this copy's artifacts
    // wait for the id a sign-in gives it.
    (void)machine::RecordSecondCopy(s.config.DataDir, s.config.MachineID,
                                    now);  // the job says it anyway
    job.State = std::string(kStateBlocked);
    job.LastErrorCode = std::string(kCodeMachineIDShared);
    job.LastError = job.LastErrorCode;
    job.NextRetryAt = base::Time();
    job.UpdatedAt = s.now();
    if (!sqlite::UpsertArtifactUpload(*s.config.Store, job))
      s.health.LastError = "local_store_unavailable";
    else
      s.health.LastError = job.LastErrorCode;
    s.failures.push_back(DrainFailure{
        .SourceType = job.SourceType, .SourcePath = job.SourcePath, .Code = job.LastErrorCode});
    s.secondCopyFound = true;
    return true;
  }

  bool replaced = false;
  for (size_t i = 0; i < held.size(); ++i) {
    if (own[i] && known[i] && known[i]->State == kStateVerified) continue;  // known already
    sqlite::ArtifactUpload row = rowOfHeld(s, job, held[i], own[i], now);
    const bool newest = i + 1 == held.size();
    if (own[i] && newest && sameAsJob(row, job)) {
      // The cloud holds what the job was to send: nothing is left to plan.
      row.Watermark = job.Watermark;
      if (row.Coverage != kCoverageSegment) row.Checkpoint = job.Checkpoint;
    }
    if (row.ID == job.ID) {
      replaced = true;
      removeJobSpool(s, job);
    }
    if (!sqlite::UpsertArtifactUpload(*s.config.Store, row)) {
      s.health.LastError = "local_store_unavailable";
      return true;  // the job is refused again and the next look repeats this
    }
  }
  if (!replaced) {
    // The cloud holds something under the job's key that it does not list
    // as backed up (an upload never finished, here or by another copy):
    // the number is given up, and the next generation follows it.
    removeJobSpool(s, job);
    job.State = std::string(kStateSuperseded);
    job.LastErrorCode = std::string(kCodeAnotherCopy);
    job.LastError = job.LastErrorCode;
    job.RetryCount = 0;
    job.NextRetryAt = base::Time();
    job.UpdatedAt = s.now();
    if (!sqlite::UpsertArtifactUpload(*s.config.Store, job)) {
      s.health.LastError = "local_store_unavailable";
      return true;
    }
  }
  s.lineageLearned = true;
  return true;
}

void adoptMachineID(uploaderState& s, const std::string& id) {
  const std::string old = s.config.MachineID;
  if (id == old || base::TrimSpace(id).empty()) return;
  s.config.MachineID = id;
  for (capture::SourceConfig& source : s.config.Sources)
    if (source.MachineID == old) source.MachineID = id;
  s.formerMachineIDs = machine::FormerIDs(s.config.DataDir);
}

}  // namespace strovia::artifactsync::internal
