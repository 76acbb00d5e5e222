// Building the review and its content-derived id.
#include <algorithm>
#include <set>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/redact/path_fields.h"
#include "core/redact/redact.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/syncboundary/internal.h"

namespace strovia::syncboundary {

namespace internal {

std::vector<std::string> NormalizeList(const std::vector<std::string>& values) {
  return cloudsync::NormalizeList(values);
}

}  // namespace internal

namespace {

// The first 16 bytes of the SHA-256 of the compact JSON form with the id
// left empty.
base::Result<std::string> ReviewID(const Review& review) {
  std::string encoded = TRY(json::Marshal(review));
  base::Sha256Digest digest = base::Sha256(encoded);
  std::string_view head(reinterpret_cast<const char*>(digest.data()), 16);
  return std::string(kReviewIDPrefix) + base::HexEncode(head);
}

}  // namespace

base::Result<Review> BuildReview(const base::Context& ctx, sqlite::Store* store,
                                 std::string_view data_dir,
                                 const std::vector<std::string>& source_roots) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  TRY(ctx.Err());
  std::vector<schema::Session> sessions = TRY(store->ListSessions());

  bool sync_enabled = false;
  if (auto state = cloudsync::Load(data_dir); state) {
    sync_enabled =
        state->Enabled && cloudsync::HasDataClass(*state, cloudsync::kDataClassSourceArtifacts);
  } else if (!base::Is(state.error(), cloudsync::ErrCloudSyncStateNotRecorded)) {
    return base::Fail(state.error());
  }

  std::set<std::string> excluded = TRY(sqlite::ListSyncExcludedSessionIDs(*store));

  Review review;
  review.SyncEnabled = sync_enabled;
  review.SourceRoots = internal::NormalizeList(source_roots);
  review.DataClasses = {std::string(cloudsync::kDataClassSourceArtifacts)};
  review.BackupBoundary = std::string(cloudsync::kBoundarySourceFaithful);
  review.CloudProcessingBoundary = std::string(kCloudProcessingBoundary);
  review.SearchRestoreBehavior = std::string(kSearchRestoreBehavior);
  review.TemporarySpoolBehavior = std::string(kTemporarySpoolBehavior);
  review.RemoteRetentionPolicy = std::string(cloudsync::kRetentionPolicy);
  review.Sessions.reserve(sessions.size());
  for (schema::Session& s : sessions) {
    ReviewSession rs;
    // Ids are shown as stored, as the sync records carry them; only a
    // credential inside one is taken out, by the credential rules alone.
    rs.ID = redact::RedactPathField(s.ID);
    rs.SourceType = std::move(s.SourceType);
    rs.SourceSessionID = redact::RedactPathField(s.SourceSessionID);
    // Every reader of a review (the enable command's listing, the local API)
    // shows these fields, and they are captured text: redacted here as in the
    // sync batch, so the id and the project keys are those of what is shown.
    // A path loses only the credentials in it: the project keys group by it.
    rs.Title = redact::RedactStandard(s.Title);
    rs.ProjectPath = redact::RedactPathField(s.ProjectPath);
    rs.RepoRemote = redact::RedactStandard(s.RepoRemote);
    rs.UpdatedAt = s.UpdatedAt;
    rs.SyncExcluded = excluded.contains(s.ID);
    review.Sessions.push_back(std::move(rs));
  }

  review.ID = TRY(ReviewID(review));
  return review;
}

}  // namespace strovia::syncboundary
