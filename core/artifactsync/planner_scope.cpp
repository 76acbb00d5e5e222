// What a pass may upload: this machine's sources, archived sessions of this
// machine that are not kept local, and nothing that left that scope.
#include "core/artifactsync/planner.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/spool_path.h"
#include "core/base/text.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/store/tables/import_state.h"

namespace strovia::artifactsync::internal {

namespace {

// Text made of spaces alone counts as missing. A source or file with a blank machine id is bound
// to no machine and is accepted on this one.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The parts are joined with NUL bytes so that their borders stay visible: without them, type "ab"
// with session "c" and type "a" with session "bc" would give the same key.
std::string identityKey(std::string_view type, std::string_view source_session_id,
                        std::string_view machine_id) {
  std::string key(type);
  key.push_back('\0');
  key += source_session_id;
  key.push_back('\0');
  key += machine_id;
  return key;
}

// The pointer leads into the map itself, so it holds only while that entry stays in place. Null
// means the key is absent.
const std::vector<std::string>* lookup(const std::map<std::string, std::vector<std::string>>& m,
                                       const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// Keeps the configured order, which matters because a file under two selected roots belongs to the
// first. The result holds copies with normalized roots; the configuration itself is not changed.
std::vector<capture::SourceConfig> planner::selectedSources() const {
  std::vector<capture::SourceConfig> out;
  for (const capture::SourceConfig& s : config_.Sources) {
    std::string root = normalizeLocalPath(s.Root);
    if (root.empty()) continue;
    if (!blank(s.MachineID) && !thisMachine(s.MachineID)) continue;
    capture::SourceConfig kept = s;
    kept.Root = std::move(root);
    out.push_back(std::move(kept));
  }
  return out;
}

// Both sides must agree: a file marked with another machine is refused even under a source of this
// one, and the reverse. A blank id on either side puts up no objection.
bool planner::sourceMachineAllowed(const capture::SourceFile& file,
                                   const capture::SourceConfig& source) const {
  if (!blank(file.MachineID) && !thisMachine(file.MachineID)) return false;
  return blank(source.MachineID) || thisMachine(source.MachineID);
}

// Reads the sessions once and indexes them by id, by source path and by identity, so that later
// lookups need no further listing. If the exclusions can't be read, the whole index fails; going
// on without them would let sessions kept local pass as in scope.
base::Result<sessionIndex> planner::loadSessionIndex(const base::Context&) const {
  sessionIndex index;
  std::vector<schema::Session> sessions = TRY(config_.Store->ListSessions());
  index.excluded = TRY(sqlite::ListSyncExcludedSessionIDs(*config_.Store));
  for (schema::Session& s : sessions) {
    // A copy, because the session is moved into the index at the end of the loop while its id is
    // still needed as a key.
    const std::string id = s.ID;
    if (auto it = s.Metadata.find("source_path"); it != s.Metadata.end()) {
      // Lookups normalize their path the same way, so two spellings of one path meet under one
      // key. Several sessions may share a path, hence the list.
      const std::string path = normalizeLocalPath(it->second);
      if (!path.empty()) index.byPath[path].push_back(id);
    }
    index.byIdentity[identityKey(s.SourceType, s.SourceSessionID, s.MachineID)].push_back(id);
    // Must stay last in the loop, as the move empties the session that the other two indexes read
    // from. Each id in those lists therefore also has an entry here, which is what makes the
    // unchecked at() calls below hold.
    index.byID.emplace(id, std::move(s));
  }
  return index;
}

// Finds the session by path in falling order of preference: the current machine id, then another
// id that counts as this machine, then any machine. A foreign session is returned too, so finding
// one does not mean it may be uploaded; sessionInScope decides that.
std::optional<schema::Session> planner::sessionForFile(const base::Context&,
                                                       std::string_view source_type,
                                                       std::string_view path,
                                                       const sessionIndex& index) const {
  const std::string normalized = normalizeLocalPath(path);
  if (const auto* ids = lookup(index.byPath, normalized)) {
    for (const std::string& id : *ids) {
      const schema::Session& s = index.byID.at(id);
      if (s.SourceType == source_type && s.MachineID == config_.MachineID) return s;
    }
    for (const std::string& id : *ids) {
      const schema::Session& s = index.byID.at(id);
      if (s.SourceType == source_type && thisMachine(s.MachineID)) return s;
    }
    for (const std::string& id : *ids) {
      const schema::Session& s = index.byID.at(id);
      if (s.SourceType == source_type) return s;
    }
  }
  // A session whose metadata lacks its path is still known to the import
  // state of its file. A failed read is treated as not found: the file is
  // then skipped this pass, and the next pass asks again.
  auto state = sqlite::GetImportState(*config_.Store, source_type, normalized);
  if (state) {
    // The import state may name a session that is no longer in the archive, so its id is checked
    // against the index before use.
    if (auto it = index.byID.find(state->SessionID); it != index.byID.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

// Many sessions share one database file, so the path alone can't tell them apart. The identity
// within the source is tried first, and the path only chooses between several sessions of the same
// identity.
std::optional<schema::Session> planner::sessionForParsed(std::string_view source_type,
                                                         std::string_view path,
                                                         const parsers::ParsedSession& parsed,
                                                         const sessionIndex& index) const {
  // This machine's id first, then the ones this data directory gave up.
  std::vector<std::string> machines = {config_.MachineID};
  machines.insert(machines.end(), config_.FormerMachineIDs.begin(), config_.FormerMachineIDs.end());
  for (const std::string& machine : machines) {
    const std::string key = identityKey(source_type, parsed.Session.SourceSessionID, machine);
    if (const auto* ids = lookup(index.byIdentity, key); ids != nullptr && !ids->empty()) {
      const std::string db = normalizeLocalPath(path);
      for (const std::string& id : *ids) {
        const schema::Session& s = index.byID.at(id);
        auto it = s.Metadata.find("source_path");
        if (it != s.Metadata.end() && normalizeLocalPath(it->second) == db) return s;
      }
      // No candidate has this path, for instance after the database was moved. The identity still
      // matches, so the first one is taken.
      return index.byID.at(ids->front());
    }
  }
  // Last resort, used when no identity matches under any of this machine's ids. An empty parsed id
  // is not looked up.
  if (!parsed.Session.ID.empty()) {
    if (auto it = index.byID.find(parsed.Session.ID); it != index.byID.end()) return it->second;
  }
  return std::nullopt;
}

bool planner::sessionInScope(const schema::Session& session, const sessionIndex& index) const {
  return !session.ID.empty() && thisMachine(session.MachineID) &&
         !index.excluded.contains(session.ID);
}

// Checks a stored job against the configuration and archive as they are now, not as they were when
// it was planned. A source removed since then, a session deleted, or one newly excluded each puts
// the job out of scope.
bool planner::jobWithinScope(const sqlite::ArtifactUpload& job, const sessionIndex& index) const {
  if (normalizeLocalPath(job.SourceRoot).empty()) return false;
  const capture::SourceConfig* source = nullptr;
  for (const capture::SourceConfig& s : config_.Sources) {
    if (s.SourceType != job.SourceType || !pathWithin(job.SourcePath, s.Root)) continue;
    // Moves on to the next source instead of giving up, because the same root may be configured
    // once for another machine and once for this one.
    if (!blank(s.MachineID) && !thisMachine(s.MachineID)) continue;
    source = &s;
    break;
  }
  if (source == nullptr) return false;
  auto it = index.byID.find(job.SessionID);
  return it != index.byID.end() && sessionInScope(it->second, index);
}

// Goes through the stored jobs and blocks those that jobWithinScope no longer accepts. An error
// when storing one ends the loop; jobs handled before it stay blocked, and a further call can go
// through the list again.
base::Status planner::cleanOutOfScopeJobs(const base::Context&, const sessionIndex& index) {
  std::vector<sqlite::ArtifactUpload> jobs = TRY(sqlite::ListArtifactUploads(*config_.Store));
  for (sqlite::ArtifactUpload& job : jobs) {
    // Jobs in these states are left as they are, even when their session has since been excluded.
    if (job.State == kStateVerified || job.State == kStateProcessing ||
        job.State == kStateSearchable || job.State == kStateSuperseded) {
      continue;
    }
    // What this data directory planned under an id it gave up and the
    // cloud never took: its own lineage plans the source anew.
    if (job.RemoteArtifactID.empty() && formerLineage(job)) {
      retire(job);
      continue;
    }
    if (jobWithinScope(job, index)) continue;
    if (!job.SpoolPath.empty()) {
      // Refused or failed removals leave the file to the spool clean-up.
      (void)removeSpoolPath(config_.DataDir, job.SpoolPath);
      // Cleared even when the removal failed, so a blocked job never points at a spool file.
      job.SpoolPath.clear();
    }
    job.State = kStateBlocked;
    job.LastErrorCode = "scope_blocked";
    job.LastError = "scope_blocked";
    // The zero time drops any retry that was still scheduled for the job.
    job.NextRetryAt = base::Time();
    job.UpdatedAt = now();
    TRY(sqlite::UpsertArtifactUpload(*config_.Store, job));
  }
  return base::Ok();
}

}  // namespace strovia::artifactsync::internal
