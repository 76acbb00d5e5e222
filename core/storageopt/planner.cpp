/*
 * Builds the preview by loading sessions, upload rows and offload rows once, then settling each
 * Codex session into one state with a reason. An offload row is consulted first; if it does not
 * decide, the session's path, file type, age, hash and backup lineage are checked in turn, and the
 * first failed check ends the search. The order puts cheap checks first, so a file is hashed only
 * when it has been idle long enough. Each settled entry is added to the totals, and the list is
 * sorted at the end.
 */
#include "core/storageopt/planner.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/storageopt/lineage.h"
#include "core/storageopt/source_roots.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {
namespace {

constexpr std::string_view kCodex = "codex";

// The rank is the sort order of the preview. Blocked has no line of its own: it and any unlisted
// word get 4 and go last.
int StateRank(std::string_view state) {
  if (state == kStateEligible) return 0;
  if (state == kStateCloudOnly) return 1;
  if (state == kStateRecent) return 2;
  if (state == kStatePinned) return 3;
  return 4;
}

void Settle(Entry& e, std::string_view state, std::string_view reason) {
  e.State = std::string(state);
  e.Reason = std::string(reason);
}

// The extension from the last "." of the last element, without regard to case.
bool IsJSONL(std::string_view path) { return base::EqualFold(base::filepath::Ext(path), ".jsonl"); }

// Holds references to the planner's sources, the loaded rows and the hash cache, so it must not
// outlive the Preview call that makes it. Only the cutoff is a copy.
struct Classifier {
  const std::vector<capture::SourceConfig>& sources;
  const std::vector<sqlite::ArtifactUpload>& uploads;
  HashCache& hashes;
  base::Time cutoff;

  // Settles the entry from the offload row; false when the row leaves the
  // session to be judged afresh ("failed", or local without keep-local).
  bool FromOffload(const sqlite::SourceOffload& row, Entry& e) const {
    // The row's values are copied before its state is looked at, so cloud-only and recovering
    // entries can show a file that is no longer on disk.
    e.Bytes = row.SourceBytes;
    e.SourcePath = row.SourcePath;
    e.SourceRoot = row.SourceRoot;
    e.SourceSessionID = row.SourceSessionID;
    e.MachineID = row.MachineID;
    e.SourceMode = row.SourceMode;
    e.SourceChecksum = row.SourceChecksum;
    e.ArtifactIDs = row.ArtifactIDs;
    e.LatestGeneration = row.LatestGeneration;
    // These states mean an offload was begun and not finished, so the session is held back
    // whatever the file looks like.
    if (row.State == "staged" || row.State == "preparing") {
      Settle(e, kStateBlocked, "lifecycle_recovery_required");
      return true;
    }
    if (row.State == "restoring" || row.State == "cloud_only") {
      Settle(e, kStateCloudOnly, "already_cloud_only");
      return true;
    }
    if (row.State == "available_local" && row.KeepLocal) {
      Settle(e, kStatePinned, "kept_on_this_mac");
      // The size on disk replaces the offloaded size only if an ordinary file is there; otherwise
      // the entry stays pinned, with the row's size, and is not counted as local.
      if (auto info = base::Lstat(row.SourcePath); info && info->IsRegular()) {
        e.Bytes = info->size;
        e.LocalAvailable = true;
      }
      return true;
    }
    return false;
  }

  // Settles the entry exactly once on every path. The row may be null, which means the session was
  // never offloaded.
  void Classify(const schema::Session& session, const sqlite::SourceOffload* row, Entry& e) const {
    if (row != nullptr && FromOffload(*row, e)) return;
    if (session.UpdatedAt.IsZero()) return Settle(e, kStateBlocked, "session_timestamp_missing");
    auto meta = session.Metadata.find("source_path");
    const std::string raw_path =
        meta == session.Metadata.end() ? std::string() : std::string(base::TrimSpace(meta->second));
    if (raw_path.empty()) return Settle(e, kStateBlocked, "source_path_missing");
    // Judged by name alone, before the disk is touched.
    if (!IsJSONL(raw_path)) return Settle(e, kStateBlocked, "unsupported_source");
    auto abs = base::filepath::Abs(raw_path);
    const std::string path = abs ? *abs : base::filepath::Clean(raw_path);
    auto root = internal::sourceRootFor(path, session.SourceType, sources);
    if (!root) {
      // Links cannot be resolved for a file that is not there: say so rather
      // than calling it unsafe.
      auto gone = base::Lstat(path);
      // Only a plain "does not exist" becomes "source_missing". A file that is there but under no
      // matching root, or one that cannot be examined, is reported as unsafe.
      const bool missing = !gone && base::Is(gone.error(), base::ErrNotExist);
      return Settle(e, kStateBlocked, missing ? "source_missing" : "source_path_unsafe");
    }
    // Looked up again because the file can vanish after the root was found. Lstat does not follow
    // a link, so a link fails the regular-file check below instead of passing as its target.
    auto info = base::Lstat(path);
    if (!info) return Settle(e, kStateBlocked, "source_missing");
    if (!info->IsRegular()) return Settle(e, kStateBlocked, "source_path_unsafe");

    e.Bytes = info->size;
    e.LocalAvailable = true;
    e.SourcePath = path;
    e.SourceRoot = *root;
    e.SourceSessionID = session.SourceSessionID;
    e.MachineID = session.MachineID;
    e.SourceMode = static_cast<uint32_t>(info->mode & 0777);
    e.SourceModifiedAt = info->mod_time.UTC();

    // The later of the two times counts. A session last updated on 1 January whose file was
    // written an hour ago is recent, and the entry then shows the file's time.
    base::Time latest = session.UpdatedAt;
    if (e.SourceModifiedAt.After(latest)) {
      latest = e.SourceModifiedAt;
      e.UpdatedAt = e.SourceModifiedAt;
    }
    // Activity exactly at the cutoff is still recent. This must stay ahead of the hash, or every
    // recent transcript would be read.
    if (!latest.Before(cutoff)) return Settle(e, kStateRecent, "within_keep_window");

    auto hash = hashes.Hash(path, *info);
    if (!hash) return Settle(e, kStateBlocked, "source_path_unsafe");
    e.SourceChecksum = *hash;

    // Size and hash come from the same lookup above, so the ledger is compared with one state of
    // the file.
    internal::Lineage lineage =
        internal::verifiedLineage(uploads, session, internal::LineageFile{path, info->size, *hash});
    if (!lineage.Reason.empty()) return Settle(e, kStateBlocked, lineage.Reason);
    e.ArtifactIDs = std::move(lineage.ArtifactIDs);
    e.LatestGeneration = lineage.LatestGeneration;
    e.SegmentRanges = std::move(lineage.SegmentRanges);
    e.SegmentChecksums = std::move(lineage.SegmentChecksums);
    Settle(e, kStateEligible, "");
  }
};

// Local totals are separate from the state totals: an eligible file adds to both, and a file
// blocked only by its backup adds to the local and blocked counts.
void Count(storageopt::Preview& p, const Entry& e) {
  if (e.LocalAvailable) {
    ++p.LocalSessions;
    p.LocalBytes += e.Bytes;
  }
  if (e.State == kStateEligible) {
    ++p.EligibleSessions;
    p.EligibleBytes += e.Bytes;
  } else if (e.State == kStateRecent) {
    ++p.RecentSessions;
    p.RecentBytes += e.Bytes;
  } else if (e.State == kStatePinned) {
    ++p.PinnedSessions;
    p.PinnedBytes += e.Bytes;
  } else if (e.State == kStateCloudOnly) {
    ++p.CloudOnlySessions;
    p.CloudOnlyBytes += e.Bytes;
  } else {
    ++p.BlockedSessions;
    // Recovering sessions are a part of the blocked count, not an addition to it.
    if (e.Reason == "lifecycle_recovery_required") ++p.RecoveringSessions;
  }
}

}  // namespace

base::Result<storageopt::Preview> Planner::Preview(const base::Context& ctx,
                                                   const Policy& policy) const {
  if (Store == nullptr) return base::Fail(base::NewError("storage optimization store is required"));
  TRY(ValidatePolicy(policy));
  const base::Time now = (Now != nullptr ? Now->Now() : base::Now()).UTC();

  // The namespace is needed because plain Preview names the member function in this scope.
  storageopt::Preview out;
  out.Policy = policy;
  // The policy has been validated by now, so the day count is in range. With 30 days the cutoff
  // lies 720 hours before now.
  out.CutoffAt = now.Add(-policy.KeepDays * 24 * base::kHour);

  const std::vector<schema::Session> sessions = TRY(Store->ListSessions());
  const std::vector<sqlite::ArtifactUpload> uploads = TRY(sqlite::ListArtifactUploads(*Store));
  const std::vector<sqlite::SourceOffload> offloads = TRY(sqlite::ListSourceOffloads(*Store));
  std::map<std::string, const sqlite::SourceOffload*> offload_by_session;
  // The map points into offloads, which must stay unchanged while the map is used. If two rows
  // named one session, emplace would keep the first.
  for (const sqlite::SourceOffload& row : offloads) offload_by_session.emplace(row.SessionID, &row);

  const Classifier classifier{Sources, uploads, Hashes != nullptr ? *Hashes : ProcessHashCache(),
                              out.CutoffAt};
  for (const schema::Session& session : sessions) {
    if (session.SourceType != kCodex) continue;
    // Cancellation is noticed between sessions and fails the whole preview, with no partial
    // result.
    TRY(ctx.Err());
    Entry e;
    e.SessionID = session.ID;
    e.Title = session.Title;
    e.SourceType = session.SourceType;
    e.UpdatedAt = session.UpdatedAt;
    auto row = offload_by_session.find(session.ID);
    classifier.Classify(session, row == offload_by_session.end() ? nullptr : row->second, e);
    // Must come before the move below, which leaves the entry's strings unspecified.
    Count(out, e);
    out.Entries.push_back(std::move(e));
  }
  // The session id breaks ties between equal states and times, so the order does not depend on how
  // the store lists sessions.
  std::sort(out.Entries.begin(), out.Entries.end(), [](const Entry& a, const Entry& b) {
    const int ra = StateRank(a.State);
    const int rb = StateRank(b.State);
    if (ra != rb) return ra < rb;
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt < b.UpdatedAt;
    return a.SessionID < b.SessionID;
  });
  return out;
}

}  // namespace strovia::storageopt
