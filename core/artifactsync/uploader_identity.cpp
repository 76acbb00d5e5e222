// A machine id that two data directories share (a home copied whole to
// another computer, a cloned machine): both plan the same generation of a
// session they both go on with, under one key, and the cloud takes the
// bytes of whichever came first. The other one finds out from the refusal
// and goes on under an id of its own, starting each source it goes on with
// anew there, so that every copy's history is whole in the cloud.
#include <algorithm>

#include "core/artifactsync/client/client_error_code.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/uploader_internal.h"
#include "core/base/text.h"
#include "core/machine/history.h"

namespace strovia::artifactsync::internal {

namespace {

// Only a key of this machine's own: the one that leaves the machine out
// may have been used by any machine with the same path.
bool keyOfThisMachine(const uploaderState& s, const sqlite::ArtifactUpload& job) {
  return !base::TrimSpace(s.config.MachineID).empty() &&
         job.ID == machineArtifactJobID(job.SourceType, job.SourceID, job.SourceSessionID,
                                        job.Generation, s.config.MachineID);
}

}  // namespace

bool sharedMachineID(const uploaderState& s, const sqlite::ArtifactUpload& job,
                     const base::Error& err) {
  return IsCode(err, "idempotency_conflict") && keyOfThisMachine(s, job);
}

bool refusedAsShared(const uploaderState& s, const sqlite::ArtifactUpload& job) {
  return job.State == kStateBlocked && job.RemoteArtifactID.empty() &&
         job.LastErrorCode == "idempotency_conflict" && keyOfThisMachine(s, job);
}

void adoptMachineID(uploaderState& s, const std::string& id) {
  const std::string old = s.config.MachineID;
  if (id == old || base::TrimSpace(id).empty()) return;
  s.config.MachineID = id;
  for (capture::SourceConfig& source : s.config.Sources)
    if (source.MachineID == old) source.MachineID = id;
  s.formerMachineIDs = machine::FormerIDs(s.config.DataDir);
}

void takeNewMachineID(uploaderState& s) {
  if (s.config.DataDir.empty()) return;
  const std::string old = s.config.MachineID;
  auto now = machine::ReplaceSharedID(s.config.DataDir, old, machine::kReasonSharedID);
  if (!now || now->ID == old) return;  // the job stays blocked and says why
  adoptMachineID(s, now->ID);
  // The history names it; kept here too should it not be readable now.
  if (std::find(s.formerMachineIDs.begin(), s.formerMachineIDs.end(), old) ==
      s.formerMachineIDs.end())
    s.formerMachineIDs.push_back(old);
  s.machineIDReplaced = true;
}

}  // namespace strovia::artifactsync::internal
