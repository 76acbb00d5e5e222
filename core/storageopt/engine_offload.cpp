/*
 * Moves eligible source files out of local storage once the cloud holds them, leaving a row that
 * records where each one went. Engine::Apply settles leftovers through Recover, lets the planner
 * judge the entries, then runs one Offload per eligible entry up to a limit. An Offload claims its
 * row, repeats the checks, renames the file to a pending path, checks it again there, and removes
 * it. The row goes from preparing to staged to cloud-only, and the disk changes stay in step with
 * it so that Recover can tell from both how far an interrupted run got.
 */
#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/storageopt/engine_internal.h"
#include "core/storageopt/lineage.h"
#include "core/storageopt/source_roots.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {
namespace {

using internal::Look;
using internal::look;

// One offload of one eligible entry, from its claim to its cloud-only row.
class Offload {
 public:
  Offload(const Engine& engine, base::Time cutoff, std::string actor, const Entry& entry)
      : engine_(engine), cutoff_(cutoff), actor_(std::move(actor)), entry_(entry) {}

  base::Status Run();

 private:
  // Marks the row failed with `code`, audits it, and returns "code" or
  // "code: cause". The file stays where it is.
  base::Error Fail(std::string_view code, const std::optional<base::Error>& cause = std::nullopt);
  base::Status Write(std::string_view state);
  // The file at `path` is still the one the preview saw and the cloud holds:
  // an ordinary file of the entry's size and time, whose bytes hash to the
  // entry's checksum and, for a segment chain, to each segment's checksum;
  // and, read again after hashing, still of that size and time.
  bool StillTheBackedUpFile(const std::string& path) const;

  // Held by reference, as is entry_, so both must outlive this object; Apply runs it as a
  // temporary while its preview is still in scope.
  const Engine& engine_;
  base::Time cutoff_;
  std::string actor_;
  const Entry& entry_;
  // Run fills this once and the later steps rewrite it, so whatever Fail or Write stores still
  // carries the paths and checksum set before the claim.
  sqlite::SourceOffload row_;
};

// Compares size and time only and reads no bytes, so it is cheap enough to run on both sides of
// the hashing.
bool SameFile(const Look& l, const Entry& entry) {
  return l.regular && l.info.size == entry.Bytes && l.info.mod_time == entry.SourceModifiedAt;
}

bool Offload::StillTheBackedUpFile(const std::string& path) const {
  if (!SameFile(look(path), entry_)) return false;
  auto hashed = hashRegularFileRanges(path, entry_.SegmentRanges);
  if (!hashed || !internal::sameChecksum(hashed->File, entry_.SourceChecksum)) return false;
  // The counts must agree before the loop indexes both lists by the same position. With no
  // segments both are empty and the whole-file checksum alone decides.
  if (hashed->Ranges.size() != entry_.SegmentChecksums.size()) return false;
  for (size_t i = 0; i < hashed->Ranges.size(); ++i) {
    if (!internal::sameChecksum(hashed->Ranges[i], entry_.SegmentChecksums[i])) return false;
  }
  return SameFile(look(path), entry_);
}

base::Error Offload::Fail(std::string_view code, const std::optional<base::Error>& cause) {
  if (code == "source_changed_during_offload") {
    // The preview may have judged the file from a hash that no longer holds.
    (engine_.Hashes != nullptr ? *engine_.Hashes : ProcessHashCache()).Forget(entry_.SourcePath);
  }
  row_.State = std::string(kOffloadFailed);
  row_.LastErrorCode = std::string(code);
  row_.UpdatedAt = internal::engineNow(engine_);
  (void)sqlite::UpsertSourceOffload(*engine_.Store, row_);  // the returned code tells the caller
  internal::audit(engine_, row_, "offload_failed", actor_, code);
  if (cause) return base::Wrap(*cause, code);
  return base::NewError(std::string(code));
}

// LastErrorCode is stored as it stands, so a caller that wants it set or cleared does that first.
base::Status Offload::Write(std::string_view state) {
  row_.State = std::string(state);
  row_.UpdatedAt = internal::engineNow(engine_);
  return sqlite::UpsertSourceOffload(*engine_.Store, row_);
}

base::Status Offload::Run() {
  const Entry& e = entry_;
  // Refusals here and at a lost claim return without Fail: the row is not ours yet, so neither its
  // state nor the audit log may change.
  if (e.State != kStateEligible || base::TrimSpace(e.SessionID).empty() ||
      base::TrimSpace(e.SourcePath).empty() || base::TrimSpace(e.SourceRoot).empty() ||
      base::TrimSpace(e.SourceChecksum).empty() || e.ArtifactIDs.empty()) {
    return base::Fail(base::NewError("candidate_invalid"));
  }
  const base::Time now = internal::engineNow(engine_);
  row_.SessionID = e.SessionID;
  row_.SourceType = e.SourceType;
  row_.SourceRoot = e.SourceRoot;
  row_.SourcePath = e.SourcePath;
  row_.SourceSessionID = e.SourceSessionID;
  row_.MachineID = e.MachineID;
  row_.ArtifactIDs = e.ArtifactIDs;
  row_.LatestGeneration = e.LatestGeneration;
  row_.SourceBytes = e.Bytes;
  row_.SourceChecksum = e.SourceChecksum;
  row_.SourceMode = e.SourceMode;
  // The pending path goes into the row before anything moves, so after a crash Recover knows where
  // to look for a file that has left its source path.
  row_.PendingPath = pendingSourcePath(e.SourcePath, e.SessionID);
  row_.State = std::string(kOffloadPreparing);
  row_.CreatedAt = now;
  row_.UpdatedAt = now;
  const bool claimed = TRY(sqlite::ClaimSourceOffload(*engine_.Store, row_));
  if (!claimed) return base::Fail(base::NewError("candidate_busy"));
  crashhook::Maybe("storageopt.offload.after_claim");

  // Every check again, now that the file is ours: the preview may be old.
  auto session = engine_.Store->GetSession(e.SessionID);
  if (!session) return base::Fail(Fail("source_session_unavailable", session.error()));
  // The comparison is strict: a session updated exactly at the cutoff still counts as recent. The
  // file time below follows the same rule.
  if (!session->UpdatedAt.Before(cutoff_)) return base::Fail(Fail("source_recent"));
  auto info = base::Lstat(e.SourcePath);
  if (!info) return base::Fail(Fail("source_unavailable", info.error()));
  if (!info->IsRegular()) return base::Fail(Fail("source_unavailable"));
  auto root = internal::sourceRootFor(e.SourcePath, row_.SourceType, engine_.Sources);
  if (!root || base::filepath::Clean(*root) != base::filepath::Clean(e.SourceRoot)) {
    return base::Fail(Fail("source_path_unsafe"));
  }
  // The cheap comparisons come before the hashing. A changed size is reported as a change even
  // when the file is also recent, while a recent write that kept the size is reported as recent.
  if (info->size != e.Bytes) return base::Fail(Fail("source_changed_during_offload"));
  if (!info->mod_time.Before(cutoff_)) return base::Fail(Fail("source_recent"));
  if (e.SourceModifiedAt.IsZero() || e.SourceModifiedAt != info->mod_time) {
    return base::Fail(Fail("source_changed_during_offload"));
  }
  if (!StillTheBackedUpFile(e.SourcePath)) return base::Fail(Fail("source_changed_during_offload"));
  // On POSIX, rename silently replaces an existing file, so the pending path has to be known to be
  // free first.
  if (!look(row_.PendingPath).missing) return base::Fail(Fail("pending_path_conflict"));

  if (std::rename(e.SourcePath.c_str(), row_.PendingPath.c_str()) != 0) {
    return base::Fail(Fail("source_stage_failed", base::ErrnoError("rename", e.SourcePath, errno)));
  }
  crashhook::Maybe("storageopt.offload.after_rename");
  internal::syncParent(e.SourcePath);
  if (auto st = Write(kOffloadStaged); !st) {
    // The row still says "preparing": put the file back where it says.
    (void)std::rename(row_.PendingPath.c_str(), e.SourcePath.c_str());
    return st;
  }
  crashhook::Maybe("storageopt.offload.after_staged");

  // The file could have been swapped between the last check and the rename, and a writer that
  // already had it open can go on writing to it under the new name. This is the last look before
  // the bytes are deleted.
  if (!StillTheBackedUpFile(row_.PendingPath)) {
    (void)internal::restorePendingSource(row_.PendingPath,
                                         e.SourcePath);  // recovery settles the rest
    return base::Fail(Fail("source_changed_during_offload"));
  }
  if (auto st = base::Remove(row_.PendingPath); !st) {
    // Not sent through Fail, because Recover leaves failed rows alone and the pending file would
    // stay behind. A staged row is picked up again once it is no longer recent.
    row_.LastErrorCode = "source_offload_remove_failed";
    (void)Write(kOffloadStaged);  // recovery finds the pending file either way
    internal::audit(engine_, row_, "offload_failed", actor_, row_.LastErrorCode);
    return base::Fail(base::Wrap(st.error(), "source_offload_remove_failed"));
  }
  crashhook::Maybe("storageopt.offload.after_remove");
  internal::syncParent(e.SourcePath);

  row_.PendingPath.clear();
  row_.LastErrorCode.clear();
  row_.OffloadedAt = internal::engineNow(engine_);
  // If this write fails, the stored row is still staged with neither file on disk, which Recover
  // later settles as cloud-only.
  TRY(Write(kOffloadCloudOnly));
  internal::audit(engine_, row_, "offloaded", actor_, "");
  return base::Ok();
}

}  // namespace

base::Result<storageopt::Preview> Engine::Preview(const base::Context& ctx,
                                                  const Policy& policy) const {
  // Leftovers are settled first, so the planner judges rows that already agree with the disk.
  TRY(Recover(ctx));
  const Planner planner{.Store = Store, .Sources = Sources, .Now = Now, .Hashes = Hashes};
  return planner.Preview(ctx, policy);
}

base::Result<ApplyResult> Engine::Apply(const base::Context& ctx, std::string_view actor,
                                        int limit) const {
  if (Store == nullptr) return base::Fail(base::NewError("storage optimization store is required"));
  const Policy policy = TRY(LoadPolicy(DataDir));
  ApplyResult result;
  // A disabled policy ends the pass before Recover, so nothing on disk or in the store is touched.
  if (!policy.Enabled) return result;
  TRY(Recover(ctx));
  const Planner planner{.Store = Store, .Sources = Sources, .Now = Now, .Hashes = Hashes};
  const storageopt::Preview preview = TRY(planner.Preview(ctx, policy));
  if (limit <= 0) limit = kDefaultApplyLimit;
  const std::string pass_actor = internal::actorOr(actor, kPolicyActor);
  for (const Entry& entry : preview.Entries) {
    // The limit counts attempts, not successes: with a limit of 2, one failure and one success end
    // the pass. Cancellation is noticed only between entries, so an offload that has begun runs to
    // its own end.
    if (result.Attempted >= limit || ctx.Done()) break;
    if (entry.State != kStateEligible) continue;
    ++result.Attempted;
    auto st = Offload(*this, preview.CutoffAt, pass_actor, entry).Run();
    if (st) {
      ++result.Offloaded;
      result.FreedBytes += entry.Bytes;
    } else {
      // One entry's failure is collected and the pass goes on to the next.
      ++result.Failed;
      result.Errors.push_back(ItemError{entry.SessionID, storageErrorCode(&st.error())});
    }
  }
  return result;
}

}  // namespace strovia::storageopt
