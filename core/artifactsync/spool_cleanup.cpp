// Clearing the spool: leftovers of interrupted writes, files of no job, and
// the files of jobs that no longer need them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/artifactsync/planner.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/spool.h"
#include "core/artifactsync/spool_path.h"
#include "core/base/path.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

namespace fp = base::filepath;

namespace {

// The jobs whose spool file is still to be sent (or re-sent).
bool keepsSpool(std::string_view state) {
  // A state not listed here lets cleanup delete the job's file, so a new state that still needs
  // its bytes must be added.
  return state == kStateBlocked || state == kStateHashing || state == kStatePlanned ||
         state == kStateUploading || state == kStateRetrying || state == kStateUploaded;
}

// The plain files of the directory whose extension is exactly ".bin" or
// ".tmp"; nullopt when the directory does not exist.
base::Result<std::optional<std::vector<std::string>>> spoolEntries(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    // A missing directory and an empty one both end cleanupSpool before it reads the ledger.
    if (errno == ENOENT) return std::optional<std::vector<std::string>>();
    return base::Fail(base::ErrnoError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    const std::string ext = fp::Ext(name);
    if (ext != kSpoolFileExt && ext != kSpoolTempExt) continue;
    struct stat st;
    // Directories are skipped because unlink would fail on them and stop the cleanup. If the query
    // itself fails, the entry stays in the list and unlink decides.
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(listing);
  return std::optional<std::vector<std::string>>(std::move(names));
}

}  // namespace

// Collects the names first and deletes afterwards, so the directory does not change while it is
// being read. The first failure ends the run; files removed before it stay removed, with their
// ledger rows already updated. The caller must hold the spool lock, because even with keep_active
// a ".tmp" file that no job names is deleted, including one still being written.
base::Status planner::cleanupSpool(const base::Context&, bool keep_active) {
  const std::string dir = spoolDirectory(config_.DataDir);
  auto entries = spoolEntries(dir);
  if (!entries) return base::Fail(newPlannerError("spool_unavailable", true, entries.error()));
  if (!entries->has_value() || (*entries)->empty()) return base::Ok();

  std::vector<sqlite::ArtifactUpload> jobs = TRY(sqlite::ListArtifactUploads(*config_.Store));
  std::map<std::string, size_t> by_spool;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Both sides of the comparison go through normalizeLocalPath, so a stored path may be spelled
    // differently from the joined one and still match.
    if (!jobs[i].SpoolPath.empty()) by_spool.emplace(normalizeLocalPath(jobs[i].SpoolPath), i);
  }
  for (const std::string& name : **entries) {
    const std::string path = normalizeLocalPath(fp::Join(dir, name));
    auto owner = by_spool.find(path);
    if (keep_active && owner != by_spool.end() && keepsSpool(jobs[owner->second].State)) continue;
    // A file that vanished since the listing counts as removed, so its job's row is still cleared
    // below.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(
          newPlannerError("spool_cleanup_failed", true, base::ErrnoError("remove", path, errno)));
    }
    if (owner == by_spool.end()) continue;
    sqlite::ArtifactUpload& job = jobs[owner->second];
    // The path is cleared only after the file is gone. A failed unlink therefore leaves the row
    // naming a file that still exists.
    job.SpoolPath.clear();
    job.UpdatedAt = now();
    TRY(sqlite::UpsertArtifactUpload(*config_.Store, job));
  }
  return base::Ok();
}

}  // namespace strovia::artifactsync::internal
