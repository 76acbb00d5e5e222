// Applying a whole manifest: the checks, the stable order, the limits
// checked before any row is written, staging, the groups, the manifest's
// outcome and the clean-up of the staging area.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/restore/grouping.h"
#include "core/restore/manifest_ids.h"
#include "core/restore/runner.h"
#include "core/restore/selection.h"
#include "core/restore/staging_files.h"
#include "core/store/cloudledger/restore_state.h"

namespace strovia::restore {

namespace fp = base::filepath;

namespace {

struct SortedEntry {
  std::string key;
  Entry entry;
};

// The id and session id an item names for an entry without a usable artifact.
ItemError EntryItem(const Entry& e, std::string code) {
  ItemError item{.Code = std::move(code)};
  if (e.Artifact && !e.Artifact->ArtifactID.empty())
    item.ArtifactID = e.Artifact->ArtifactID;
  else if (e.Session && !e.Session->SessionID.empty())
    item.ArtifactID = e.Session->SessionID;
  else
    item.ArtifactID = "restore-entry";
  if (e.Artifact && !e.Artifact->SessionID.empty())
    item.SessionID = e.Artifact->SessionID;
  else if (e.Session)
    item.SessionID = e.Session->SessionID;
  return item;
}

// How often a restore waiting for another one's groups looks again.
constexpr base::Duration kApplyLockPoll = 50 * base::kMillisecond;

int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

ApplyOutcome Runner::Apply(const base::Context& ctx, Downloader* downloader,
                           const Manifest& manifest) {
  ApplyOutcome out;
  restore::Result& result = out.Result;
  auto fail = [&out](base::Error err) -> ApplyOutcome {
    out.Err = base::Fail(std::move(err));
    return std::move(out);
  };
  if (options_.Store == nullptr) return fail(base::NewError("restore runner is required"));
  if (base::TrimSpace(manifest.ManifestID).empty())
    return fail(base::NewError("restore manifest id is required"));
  if (downloader == nullptr) return fail(base::NewError("restore downloader is required"));
  const std::string& manifest_id = manifest.ManifestID;
  result.ManifestID = manifest_id;
  sessionsCounted_.clear();
  if (!manifest.ExpiresAt.IsZero() && !now().Before(manifest.ExpiresAt))
    return fail(itemFailure(manifest_id, kCodeManifestExpired));

  // The same manifest is worked in the same order, whatever order it lists
  // its entries in.
  std::vector<SortedEntry> sorted;
  sorted.reserve(manifest.Entries.size());
  for (const Entry& e : manifest.Entries) sorted.push_back(SortedEntry{entrySortKey(e), e});
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SortedEntry& a, const SortedEntry& b) { return a.key < b.key; });

  const bool partial = options_.AllowPartial || manifest.Scope.AllowPartial;
  // What the selection named and the backup lacks: nothing at all is no
  // restore; a part of it is a failure like any other.
  const std::vector<ItemError> misses = selectionMisses(manifest);
  if (const std::vector<ItemError> none = nothingSelected(manifest, misses); !none.empty()) {
    result.Failed += static_cast<int64_t>(none.size());
    result.Items = none;
    return fail(ErrNothingSelected);
  }
  for (const ItemError& miss : misses) {
    ++result.Failed;
    result.Items.push_back(miss);
    if (!partial) {
      const std::string& id = !miss.ArtifactID.empty()  ? miss.ArtifactID
                              : !miss.SessionID.empty() ? miss.SessionID
                                                        : miss.MachineID;
      return fail(itemFailure(id, kCodeNotInBackup));
    }
    result.Partial = true;
  }
  std::vector<Entry> to_stage;
  ManifestIDCheck ids;
  int64_t planned = 0;
  // An artifact version listed twice (the same bytes under the same id and
  // generation) is one entry: joined twice, its bytes would make the
  // session's history twice over.
  std::set<std::tuple<std::string, uint64_t, std::string>> listed;
  for (const SortedEntry& s : sorted) {
    const Entry& e = s.entry;
    if (e.Classification == kSourceBacked && e.Artifact) {
      const Artifact& a = *e.Artifact;
      if (!listed.emplace(a.ArtifactID, a.Generation, base::ToLower(a.Checksum)).second) continue;
      if (auto note = ids.Check(a)) {
        ++result.Skipped;
        result.SkippedItems.push_back(std::move(*note));
        continue;
      }
      if (a.ByteLength < 0 || a.ByteLength > options_.MaxArtifactBytes) {
        ++result.Unavailable;
        ++result.Failed;
        result.Items.push_back(ItemError{.ArtifactID = a.ArtifactID, .Code = kCodeArtifactLimit});
        if (!partial) return fail(itemFailure(a.ArtifactID, kCodeArtifactLimit));
        result.Partial = true;
        continue;
      }
      planned = SaturatingAdd(planned, a.ByteLength);
      to_stage.push_back(e);
      continue;
    }
    if (e.Classification == kNormalizedOnly)
      ++result.NormalizedOnly;
    else if (e.Classification == kBackfillAvailable)
      ++result.BackfillAvailable;
    else if (e.Classification == kUnavailable) {
      ++result.Unavailable;
      ++result.Failed;
      ItemError item = EntryItem(e, kCodeUnavailable);
      result.Items.push_back(item);
      if (!partial) return fail(itemFailure(item.ArtifactID, kCodeUnavailable));
      result.Partial = true;
    }
  }
  if (planned > options_.MaxStagingBytes) return fail(itemFailure(manifest_id, kCodeStagingLimit));

  // Held for the whole run: a row "running" without its lock held is one
  // whose process is gone.
  const std::string lock_path = manifestLockPath(manifest_id);
  (void)base::MkdirAll(fp::Dir(lock_path), base::kPrivateDirMode);  // TryLock says what fails
  auto lock = base::FileLock::TryExclusive(lock_path);
  if (!lock) {
    if (base::Is(lock.error(), base::ErrLocked))
      return fail(itemFailure(manifest_id, "already running"));
    return fail(base::Wrap(lock.error(), "lock restore manifest"));
  }
  struct LockRelease {
    base::FileLock& lock;
    ~LockRelease() {
      const std::string path = lock.path();
      lock.Unlock();
      (void)base::Remove(path);  // only a lock file: a later run creates it again
    }
  } release{*lock};
  recoverInterrupted(manifest_id);

  if (auto st = writeManifestRow(manifest, kManifestRunning, ""); !st)
    return fail(base::Wrap(st.error(), "persist restore manifest state"));

  std::vector<Entry> staged;
  for (const Entry& e : to_stage) {
    auto got = stageEntry(ctx, e, downloader, manifest);
    if (got) {
      ++result.StagedArtifacts;
      ++(got->Fetched ? result.DownloadedArtifacts : result.ReusedArtifacts);
      result.StagedBytes += got->Size;
      staged.push_back(e);
      continue;
    }
    ++result.Failed;
    const std::string code = restoreErrorCode(got.error());
    result.Items.push_back(ItemError{e.Artifact->ArtifactID, e.Artifact->SessionID, code});
    if (!partial) {
      (void)markManifestFailed(ctx, code,
                               manifest);  // best effort: the error below says what happened
      return fail(got.error());
    }
    result.Partial = true;
  }

  if (options_.EarlierGenerations && selectsGenerations(manifest))
    bringEarlierGenerations(ctx, downloader, manifest, staged, result);

  // One restore at a time applies its groups: another that restores the
  // same artifact versions meanwhile finds them applied, and neither
  // imports nor counts what the other did.
  std::optional<base::FileLock> applying;
  if (!staged.empty()) {
    auto locked = lockApply(ctx);
    if (!locked) return fail(locked.error());
    applying = std::move(*locked);
  }
  for (const entryGroup& group : groupEntries(staged)) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    auto applied = applyGroup(ctx, group.key, group.entries, result, manifest);
    if (applied) continue;
    ++result.Failed;
    const std::string code = restoreErrorCode(applied.error());
    const Artifact& last = *group.entries.back().Artifact;
    ItemError item{last.ArtifactID, last.SessionID, code};
    // A gap names the generation it lacks on the item the group recorded.
    const bool recorded =
        code == kCodeGenerationMissing && !result.Items.empty() && result.Items.back().Code == code;
    if (!recorded &&
        std::find(result.Items.begin(), result.Items.end(), item) == result.Items.end())
      result.Items.push_back(item);
    (void)markEntries(ctx, manifest_id, group.entries, kStagingFailed, code);
    if (!partial) {
      (void)markManifestFailed(ctx, code, manifest);
      return fail(applied.error());
    }
    result.Partial = true;
  }

  const bool clean = !result.Partial && result.Failed == 0 && result.Conflicts == 0;
  const std::string first_code = result.Items.empty() ? std::string() : result.Items.front().Code;
  if (auto st =
          writeManifestRow(manifest, clean ? kManifestCompleted : kManifestPartial, first_code);
      !st)
    return fail(base::Wrap(st.error(), "persist restore completion"));
  if (!options_.KeepStagingOnSuccess) {
    if (auto st = cleanupStaging(ctx, manifest_id); !st) return fail(st.error());
  }
  sweepSuperseded(ctx, manifest_id);
  return out;
}

void Runner::bringEarlierGenerations(const base::Context& ctx, Downloader* downloader,
                                     const Manifest& manifest, std::vector<Entry>& staged,
                                     restore::Result& result) {
  for (const entryGroup& group : groupEntries(staged)) {
    // Offsets alone tell where a selection begins and whether it skips a
    // generation; a group that begins at its first byte and goes on
    // unbroken needs nothing more.
    const CoverageChain offsets = coverageChain(group.entries, {.GenerationsSelected = true});
    if (offsets.Entries.empty() || (offsets.From == 0 && offsets.Unjoined.empty())) continue;
    auto earlier = options_.EarlierGenerations(ctx, *group.entries.back().Artifact);
    if (!earlier) continue;  // the group names what it lacks
    for (const Entry& e : *earlier) {
      const Artifact& a = *e.Artifact;
      const bool held =
          std::any_of(group.entries.begin(), group.entries.end(), [&](const Entry& h) {
            return h.Artifact->ArtifactID == a.ArtifactID && h.Artifact->Generation == a.Generation;
          });
      if (held || a.ByteLength < 0 || a.ByteLength > options_.MaxArtifactBytes ||
          ManifestIDCheck().Check(a))
        continue;
      auto got = stageEntry(ctx, e, downloader, manifest);
      if (!got) continue;  // a gap the group names
      ++result.StagedArtifacts;
      ++(got->Fetched ? result.DownloadedArtifacts : result.ReusedArtifacts);
      result.StagedBytes += got->Size;
      staged.push_back(e);
    }
  }
}

std::string Runner::manifestLockPath(std::string_view manifest_id) const {
  return fp::Join(options_.DataDir, kStagingDirName, "locks", safeID(manifest_id) + ".lock");
}

base::Result<base::FileLock> Runner::lockApply(const base::Context& ctx) const {
  // Never removed: a waiter would otherwise lock a name that is gone.
  const std::string path = fp::Join(options_.DataDir, kStagingDirName, "locks", "apply.lock");
  if (auto st = base::MkdirAll(fp::Dir(path), base::kPrivateDirMode); !st)
    return base::Fail(codeError(kCodeStagingUnavailable, st.error()));
  for (;;) {
    auto lock = base::FileLock::TryExclusive(path);
    if (lock) return std::move(*lock);
    if (!base::Is(lock.error(), base::ErrLocked))
      return base::Fail(codeError(kCodeStagingUnavailable, lock.error()));
    TRY(ctx.Sleep(kApplyLockPoll));
  }
}

namespace {

// The restore manifests in `state`, by id. Every manifest expires before the
// end of time, so the expiry listing names them all.
std::vector<std::string> ManifestsIn(sqlite::Store& store, std::string_view state) {
  std::vector<std::string> out;
  auto ids = sqlite::ListExpiredRestoreManifests(
      store, base::Time::Unix(253402300799));  // 9999-12-31T23:59:59Z
  if (!ids) return out;
  for (const std::string& id : *ids) {
    auto row = sqlite::GetRestoreManifestState(store, id);
    if (row && row->State == state) out.push_back(id);
  }
  return out;
}

}  // namespace

void Runner::recoverInterrupted(std::string_view current) {
  sqlite::Store& store = *options_.Store;
  for (const std::string& id : ManifestsIn(store, kManifestRunning)) {
    if (id == current) continue;
    // Someone holds it: that restore is alive.
    auto lock = base::FileLock::TryExclusive(manifestLockPath(id));
    if (!lock) continue;
    auto row = sqlite::GetRestoreManifestState(store, id);
    // Read again under the lock: it may have finished meanwhile.
    if (row && row->State == kManifestRunning) {
      row->State = std::string(kManifestInterrupted);
      row->ErrorCode = std::string(kManifestInterrupted);
      // What stopped it when it could not record that itself (a full disk).
      if (auto cause = readStoppedCause(options_.DataDir, id)) {
        row->State = std::string(kManifestFailed);
        row->ErrorCode = *cause;
      }
      row->UpdatedAt = now();
      // Best effort: the next restore tries again.
      if (sqlite::UpsertRestoreManifestState(store, *row)) dropCause(id);
    }
    // Only scratch of its groups, none of which it finished: its part files
    // and rows stay for this run to resume from.
    if (ensureWithin(options_.DataDir, scratchDir(id))) (void)base::RemoveAll(scratchDir(id));
    const std::string path = lock->path();
    lock->Unlock();
    (void)base::Remove(path);
  }
}

void Runner::sweepSuperseded(const base::Context& ctx, std::string_view current) {
  for (std::string_view state : {kManifestFailed, kManifestInterrupted}) {
    for (const std::string& id : ManifestsIn(*options_.Store, state)) {
      if (id == current) continue;
      // Best effort: what stays is swept by the next finished restore.
      (void)cleanupStaging(ctx, id);
    }
  }
}

base::Status Runner::cleanupStaging(const base::Context&, std::string_view restore_id) {
  sqlite::Store& store = *options_.Store;
  const std::string id(restore_id);
  const std::string staging_root = dataPath(kStagingDirName);
  const std::string scratch = scratchDir(restore_id);
  TRY(ensureWithin(options_.DataDir, scratch));
  const std::vector<sqlite::RestoreStagingState> rows =
      TRY(sqlite::ListRestoreStagingStates(store, id));
  bool keep_scratch = false;
  for (const sqlite::RestoreStagingState& row : rows) {
    // Only files of the staging area: the durable files stay as a cache.
    if (row.Path.empty() || !ensureWithin(staging_root, row.Path)) continue;
    if (TRY(sqlite::RestoreStagingPathInUse(store, id, row.Path))) {
      if (ensureWithin(scratch, row.Path)) keep_scratch = true;
      continue;
    }
    // A part file that another run is filling right now is its to keep.
    auto staging = lockIdleArtifact(row.ArtifactID, row.Generation, row.Checksum);
    if (!staging) continue;
    if (auto st = base::Remove(row.Path); !st && !base::Is(st.error(), base::ErrNotExist))
      return base::Fail(base::Wrap(st.error(), "cleanup restore staging file"));
  }
  if (!keep_scratch) {
    if (auto st = base::RemoveAll(scratch); !st)
      return base::Fail(base::Wrap(st.error(), "cleanup restore staging"));
  }
  return sqlite::DeleteRestoreStagingState(store, id);
}

base::Status Runner::Cleanup(const base::Context& ctx, std::string_view restore_id,
                             bool delete_state) {
  TRY(cleanupStaging(ctx, restore_id));
  if (delete_state) TRY(sqlite::DeleteRestoreState(*options_.Store, std::string(restore_id)));
  return base::Ok();
}

}  // namespace strovia::restore
