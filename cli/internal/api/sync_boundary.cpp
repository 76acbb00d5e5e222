/*
 * Answers the four sync boundary routes by calling the core syncboundary and cloudsync code and
 * turning each outcome into a status and a JSON record. A client fetches a review first, then
 * hands its id back to enable sync or change exclusions, so a choice made on a scope that has
 * since changed can be refused. Review, enable and exclusions read the enabled source roots afresh
 * from the settings, while disable works from the recorded sync state alone. The handlers keep
 * nothing between requests.
 */
#include "cli/internal/api/sync_boundary.h"

#include "cli/internal/api/server.h"
#include "cli/internal/api/source_settings.h"
#include "cli/internal/apiserve/reply.h"
#include "cli/internal/credentials/credentials.h"
#include "core/base/text.h"
#include "core/cloudsync/state.h"
#include "core/syncboundary/syncboundary.h"

namespace strovia::api {

using apiserve::decodeJSONBody;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;
using apiserve::writeJSON;

namespace {

// Whether a cloud login is stored; a token in the environment does not
// count. "load Cloud login: ..." when the store cannot tell.
base::Result<bool> CloudLoginStored(const std::string& data_dir) {
  // The store is built on each call, so a login stored since the last request counts at once.
  auto login = credentials::NewDefaultStore(data_dir)->Load();
  if (login) return true;
  // Only this error means logged out. Anything else, such as credentials that do not parse, stays
  // an error, or a broken store would pass for a missing login.
  if (base::Is(login.error(), credentials::ErrNotLoggedIn)) return false;
  return base::Fail(base::Wrap(login.error(), "load Cloud login"));
}

// A refusal of the sync boundary: the stale ones are conflicts with what the
// user reviewed, the rest bad requests.
void WriteBoundaryFailure(ResponseWriter& w, const base::Error& err) {
  const std::string text = err.message();
  // The status hangs on the wording of the core's message, so rewording a refusal there can turn a
  // 409 into a 400.
  writeError(w, base::Contains(text, "stale") ? 409 : 400, text);
}

// Each TRY ends the review at the first failure, in the order store, roots, review, login; that
// order decides which message the client sees.
base::Result<syncBoundaryReviewDTO> Review(const Server& s, const base::Context& ctx) {
  if (s.Store == nullptr) return base::Fail(base::NewError("store is required"));
  std::vector<std::string> roots = TRY(enabledSourceRoots(s));
  const std::string data_dir = s.dataDir();
  syncboundary::Review review = TRY(syncboundary::BuildReview(ctx, s.Store, data_dir, roots));
  const bool logged_in = TRY(CloudLoginStored(data_dir));

  syncBoundaryReviewDTO out;
  out.reviewId = review.ID;
  out.account = logged_in ? "logged_in" : "logged_out";
  out.syncEnabled = review.SyncEnabled;
  out.sourceRoots = std::move(review.SourceRoots);
  out.sessions.reserve(review.Sessions.size());
  // Taken by non-const reference because the strings are moved out; the review's sessions must not
  // be read after this loop.
  for (syncboundary::ReviewSession& rs : review.Sessions) {
    syncBoundarySessionDTO d;
    d.id = std::move(rs.ID);
    d.sourceType = std::move(rs.SourceType);
    d.sourceSessionId = std::move(rs.SourceSessionID);
    d.title = std::move(rs.Title);
    d.projectPath = std::move(rs.ProjectPath);
    d.repoRemote = std::move(rs.RepoRemote);
    // Formatting can fail, and one time that cannot be written fails the whole review.
    d.updatedAt = TRY(base::FormatRFC3339Nano(rs.UpdatedAt.UTC()));
    d.syncExcluded = rs.SyncExcluded;
    out.sessions.push_back(std::move(d));
  }
  out.dataClasses = std::move(review.DataClasses);
  out.backupBoundary = std::move(review.BackupBoundary);
  out.cloudProcessingBoundary = std::move(review.CloudProcessingBoundary);
  out.searchRestoreBehavior = std::move(review.SearchRestoreBehavior);
  out.temporarySpoolBehavior = std::move(review.TemporarySpoolBehavior);
  out.remoteRetentionPolicy = std::move(review.RemoteRetentionPolicy);
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> enabledSourceRoots(const Server& s) {
  sourceEntries entries = TRY(loadSourceEntries(s.dataDir()));
  std::vector<std::string> roots;
  for (const capture::LocalSource& e : entries.entries) {
    // Order and repeats are left for syncboundary to settle.
    if (e.EnabledValue()) roots.push_back(expandedSourceRoot(e.RootPath));
  }
  return roots;
}

void handleSyncBoundaryReview(const Server& s, Request& r, ResponseWriter& w) {
  auto review = Review(s, r.context);
  if (!review) {
    writeError(w, 409, review.error().message());
    return;
  }
  writeJSON(w, 200, *review);
}

void handleSyncBoundaryEnable(const Server& s, Request& r, ResponseWriter& w) {
  sqlite::Store* store = requireStore(s, w);
  // requireStore has already sent the 500 reply when it returns null, so nothing more may be
  // written.
  if (store == nullptr) return;
  const std::string data_dir = s.dataDir();
  auto logged_in = CloudLoginStored(data_dir);
  if (!logged_in) {
    // A login that cannot be read is 500 here, though the review route answers 409 for the same
    // failure.
    writeError(w, 500, logged_in.error().message());
    return;
  }
  if (!*logged_in) {
    writeError(w, 401, "Cloud login required before sync enable");
    return;
  }
  syncBoundaryEnableRequest req;
  if (!decodeJSONBody(r, req)) {
    writeError(w, 400, "invalid sync enable request");
    return;
  }
  auto roots = enabledSourceRoots(s);
  if (!roots) {
    writeError(w, 500, roots.error().message());
    return;
  }
  // The excluded ids go in as the client sent them; Enable itself trims them, drops blanks and
  // repeats, and refuses unknown ones.
  auto enabled = syncboundary::Enable(r.context, store, data_dir, *roots, req.reviewId,
                                      req.excludedSessionIds);
  if (!enabled) {
    WriteBoundaryFailure(w, enabled.error());
    return;
  }
  writeJSON(
      w, 200,
      syncBoundaryEnableResponse{enabled->State.Enabled, std::move(enabled->LocalOnlySessions)});
}

void handleSyncBoundaryDisable(const Server& s, Request& r, ResponseWriter& w) {
  syncBoundaryDisableRequest req;
  // A missing flag keeps its default of false, so an empty object, an explicit false and a body
  // that does not decode all get the same refusal.
  if (!decodeJSONBody(r, req) || !req.confirmRetainRemote) {
    writeError(w, 400, "confirm that existing Cloud records remain until explicit deletion");
    return;
  }
  const std::string data_dir = s.dataDir();
  auto state = cloudsync::Load(data_dir);
  if (!state) {
    // Tested before the general failure: with no recorded state sync is already off, and replying
    // here avoids creating a state file.
    if (base::Is(state.error(), cloudsync::ErrCloudSyncStateNotRecorded)) {
      writeJSON(w, 200, syncBoundaryDisableResponse{});
      return;
    }
    writeError(w, 500, "load Cloud sync state: " + state.error().message());
    return;
  }
  if (auto disabled = cloudsync::Disable(data_dir, *state); !disabled) {
    writeError(w, 500, "disable Cloud sync: " + disabled.error().message());
    return;
  }
  writeJSON(w, 200, syncBoundaryDisableResponse{});
}

// Asks for no Cloud login, so chats can be kept local before sync is ever enabled.
void handleSyncBoundaryExclusions(const Server& s, Request& r, ResponseWriter& w) {
  sqlite::Store* store = requireStore(s, w);
  if (store == nullptr) return;
  syncBoundaryExclusionRequest req;
  if (!decodeJSONBody(r, req)) {
    writeError(w, 400, "invalid sync exclusion request");
    return;
  }
  auto roots = enabledSourceRoots(s);
  if (!roots) {
    writeError(w, 500, roots.error().message());
    return;
  }
  auto updated = syncboundary::UpdateExclusions(r.context, store, s.dataDir(), *roots, req.reviewId,
                                                req.projectKey, req.sessionIds, req.excluded);
  if (!updated) {
    WriteBoundaryFailure(w, updated.error());
    return;
  }
  // Changing the exclusions changes the review id, so the client must go on with the one returned
  // here.
  writeJSON(w, 200,
            syncBoundaryExclusionResponse{std::move(updated->ReviewID),
                                          std::move(updated->LocalOnlySessions)});
}

}  // namespace strovia::api
