// Changing which chats stay local-only, by project or by chat.
#include <set>

#include "core/base/text.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/syncboundary/internal.h"

namespace strovia::syncboundary {

namespace internal {

// Order matters: the conflict check comes first and looks at the raw chat list, so a project
// together with one blank chat entry is still refused as both. The project key is compared as
// given; the caller trims it.
base::Result<std::vector<std::string>> ExclusionTargets(std::string_view project_key,
                                                        const std::vector<std::string>& chat_ids,
                                                        const Review& review) {
  if (!project_key.empty() && !chat_ids.empty()) {
    return base::Fail(base::NewError("choose a project or specific chats, not both"));
  }
  if (project_key == kUnassignedProject) {
    // "unassigned" would sweep up unrelated chats that merely lack a project.
    return base::Fail(base::NewError("projectless chats must be selected individually"));
  }
  if (!project_key.empty()) {
    std::vector<std::string> ids;
    for (const ReviewSession& s : review.Sessions) {
      // Keys are derived again from the reviewed sessions and compared exactly. They are
      // lower-cased, so "project:acme" matches a folder named Acme while "project:Acme" matches
      // nothing.
      if (ReviewSessionProjectKey(s) == project_key) ids.push_back(s.ID);
    }
    if (ids.empty()) {
      return base::Fail(
          base::Errorf("unknown or stale project selection {}", base::Quote(project_key)));
    }
    return ids;
  }
  if (!chat_ids.empty()) {
    std::vector<std::string> ids = TRY(SelectSessionExclusions(review.Sessions, chat_ids));
    // The list had entries but all were blank, for example {" ", ""}. Without this check the call
    // would succeed and change nothing.
    if (ids.empty()) return base::Fail(base::NewError("choose at least one chat"));
    return ids;
  }
  return base::Fail(base::NewError("choose a project or at least one chat"));
}

}  // namespace internal

base::Result<ExclusionUpdate> UpdateExclusions(const base::Context& ctx, sqlite::Store* store,
                                               std::string_view data_dir,
                                               const std::vector<std::string>& source_roots,
                                               std::string_view review_id,
                                               std::string_view project_key,
                                               const std::vector<std::string>& chat_session_ids,
                                               bool keep_local) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  Review review = TRY(BuildReview(ctx, store, data_dir, source_roots));
  // Unlike Enable, a blank id is accepted and skips the staleness check; a given id has to match
  // exactly.
  if (!base::TrimSpace(review_id).empty() && review_id != review.ID) {
    return base::Fail(base::NewError(std::string(kStaleExclusionMessage)));
  }
  std::vector<std::string> targets =
      TRY(internal::ExclusionTargets(base::TrimSpace(project_key), chat_session_ids, review));

  // Starts from the stored set because the write below replaces it whole. With {a1, a2, b1, n1}
  // stored, including a1 and a2 again leaves {b1, n1}.
  std::set<std::string> excluded = TRY(sqlite::ListSyncExcludedSessionIDs(*store));
  for (const std::string& id : targets) {
    if (keep_local) {
      excluded.insert(id);
    } else {
      excluded.erase(id);
    }
  }
  // Last point at which a cancelled call leaves the stored set as it was.
  TRY(ctx.Err());
  std::vector<std::string> ids(excluded.begin(), excluded.end());  // a set is already sorted
  if (auto st = sqlite::ReplaceSyncExcludedSessions(*store, ids); !st) {
    return base::Fail(base::Wrap(st.error(), "save contextual sync exclusion"));
  }

  // The local-only marks are part of the digest, so the old id may be out of date. The caller gets
  // the id of the new scope for its next call; an error here comes after the change was saved.
  Review after = TRY(BuildReview(ctx, store, data_dir, source_roots));
  return ExclusionUpdate{.ReviewID = std::move(after.ID), .LocalOnlySessions = std::move(ids)};
}

}  // namespace strovia::syncboundary
