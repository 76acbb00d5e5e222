/*
 * Brings offload rows back into line with the disk after a crash or an outside change. Recover
 * lists the rows and hands each to the Settle function for its state, which looks at the source
 * and pending paths and returns a changed copy, or nothing when the row may stand. Recover then
 * stamps the copy, stores it and writes its audit entry. Failed rows match no branch and stay as
 * they are. Offloads and restores in progress are left alone until their last update is old
 * enough.
 */
#include <optional>

#include "core/base/files.h"
#include "core/storageopt/engine_internal.h"
#include "core/storageopt/lineage.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {
namespace {

using internal::Look;
using internal::look;

// Another process may still be working on a row it touched this recently.
constexpr base::Duration kStillActive = 15 * base::kMinute;

// A row updated 5 minutes ago is active and one updated 16 minutes ago is not; at exactly 15
// minutes it is no longer active. A zero time never counts as active.
bool StillActive(const sqlite::SourceOffload& row, base::Time now) {
  return !row.UpdatedAt.IsZero() && row.UpdatedAt.After(now.Add(-kStillActive));
}

// One row's recovery: the row as it should now be, with the audit action to
// write (and whether it goes before the row), or nothing to change.
struct Settlement {
  sqlite::SourceOffload row;
  std::string action;  // "" for none
  bool audit_first = false;
};

// KeepLocal pins the file so that later passes do not offload it again. UpdatedAt is left to
// Recover, which stamps it on each settled row.
void MakeLocal(sqlite::SourceOffload& row, base::Time now) {
  row.State = std::string(kOffloadAvailableLocal);
  row.KeepLocal = true;
  row.LastErrorCode.clear();
  row.RestoredAt = now;
}

std::optional<Settlement> SettleCloudOnly(sqlite::SourceOffload row, base::Time now) {
  Look at = look(row.SourcePath);
  // A missing file is what this state expects, and a failed look proves nothing, so neither
  // changes the row.
  if (at.missing || at.failed) return std::nullopt;
  if (internal::fileMatches(row.SourcePath, row.SourceBytes, row.SourceChecksum)) {
    MakeLocal(row, now);
    return Settlement{std::move(row), "local_source_reappeared"};
  }
  // Someone else's file: never touched, only no longer ours to restore over.
  row.State = std::string(kOffloadFailed);
  row.KeepLocal = false;
  row.LastErrorCode = "local_source_conflict";
  return Settlement{std::move(row), "local_source_conflict"};
}

std::optional<Settlement> SettleKeptLocal(sqlite::SourceOffload row) {
  if (look(row.SourcePath).regular) return std::nullopt;
  row.State = std::string(kOffloadCloudOnly);
  row.KeepLocal = false;
  row.LastErrorCode = "kept_local_source_missing";
  return Settlement{std::move(row), "local_source_missing"};
}

std::optional<Settlement> SettleRestoring(sqlite::SourceOffload row, base::Time now) {
  Look at = look(row.SourcePath);
  // With nothing written, cloud-only is right again, and it is the state BeginRestore needs for
  // another try.
  if (at.missing) {
    row.State = std::string(kOffloadCloudOnly);
    row.LastErrorCode = "restore_interrupted";
  } else if (at.regular && at.info.size == row.SourceBytes) {
    if (internal::fileMatches(row.SourcePath, row.SourceBytes, row.SourceChecksum)) {
      MakeLocal(row, now);
    } else {
      row.State = std::string(kOffloadFailed);
      row.LastErrorCode = "restore_recovery_mismatch";
    }
  } else {
    row.State = std::string(kOffloadFailed);
    row.LastErrorCode = "restore_recovery_conflict";
  }
  // Read before the row is moved from, since its state cannot be relied on afterwards.
  const bool local = row.State == kOffloadAvailableLocal;
  return Settlement{std::move(row),
                    local ? "restored_after_recovery" : "restore_failed_after_recovery"};
}

std::optional<Settlement> SettleOffload(sqlite::SourceOffload row, base::Time now) {
  const bool source = look(row.SourcePath).regular;
  const bool pending = !row.PendingPath.empty() && look(row.PendingPath).regular;
  // A file still at the source path means nothing was lost, so neither copy is touched; a pending
  // copy beside it only changes the error code.
  if (source) {
    row.State = std::string(kOffloadFailed);
    row.LastErrorCode = pending ? "offload_recovery_conflict" : "offload_interrupted_before_stage";
    return Settlement{std::move(row), ""};
  }
  if (pending) {
    // Only a pending file that still matches the recorded size and checksum may be deleted.
    // Anything else is moved back to the source path, because the cloud may not hold those bytes.
    if (!internal::fileMatches(row.PendingPath, row.SourceBytes, row.SourceChecksum)) {
      auto moved = internal::restorePendingSource(row.PendingPath, row.SourcePath);
      row.State = std::string(kOffloadFailed);
      row.LastErrorCode = moved ? "source_changed_during_offload" : "offload_recovery_failed";
      return Settlement{std::move(row), ""};
    }
    if (!base::Remove(row.PendingPath)) {
      // The row stays staged so that a later pass tries again. Recover stamps it with the present
      // time, so that retry waits out the active period too.
      row.State = std::string(kOffloadStaged);
      row.LastErrorCode = "source_offload_remove_failed";
      return Settlement{std::move(row), ""};
    }
  }
  // The file left its source path and its verified pending copy is gone: the
  // offload is complete.
  row.State = std::string(kOffloadCloudOnly);
  row.PendingPath.clear();
  row.LastErrorCode.clear();
  row.OffloadedAt = now;
  return Settlement{std::move(row), "offloaded_after_recovery", true};
}

}  // namespace

base::Status Engine::Recover(const base::Context&) const {
  if (Store == nullptr) return base::Fail(base::NewError("storage optimization store is required"));
  const std::vector<sqlite::SourceOffload> rows = TRY(sqlite::ListSourceOffloads(*Store));
  const base::Time now = internal::engineNow(*this);
  for (const sqlite::SourceOffload& row : rows) {
    std::optional<Settlement> s;
    // Cloud-only and kept-local rows are settled whatever their age, since no offload or restore
    // is under way in those states.
    if (row.State == kOffloadCloudOnly) {
      s = SettleCloudOnly(row, now);
    } else if (row.State == kOffloadAvailableLocal) {
      s = SettleKeptLocal(row);
    } else if (row.State == kOffloadRestoring) {
      if (!StillActive(row, now)) s = SettleRestoring(row, now);
    } else if (row.State == kOffloadPreparing || row.State == kOffloadStaged) {
      if (!StillActive(row, now)) s = SettleOffload(row, now);
    }
    if (!s) continue;
    s->row.UpdatedAt = now;
    const std::string code = s->row.LastErrorCode;
    // A finished offload is audited before its row is stored, so the entry is attempted even if
    // the store write then ends the pass.
    if (!s->action.empty() && s->audit_first) {
      internal::audit(*this, s->row, s->action, kRecoveryActor, code);
    }
    // A failed write stops the pass here; rows not reached keep their state for the next Recover.
    TRY(sqlite::UpsertSourceOffload(*Store, s->row));
    if (!s->action.empty() && !s->audit_first) {
      internal::audit(*this, s->row, s->action, kRecoveryActor, code);
    }
  }
  return base::Ok();
}

}  // namespace strovia::storageopt
