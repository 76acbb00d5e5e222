// The sync boundary: the only way to turn cloud sync on, and the place where
// the user chooses which chats stay local-only.
//
//   auto review = TRY(syncboundary::BuildReview(ctx, &store, data_dir, roots));
//   // ... show the review, ask the user ...
//   auto enabled = TRY(syncboundary::Enable(ctx, &store, data_dir, roots, review.ID, keep_local));
//
// A review lists every archived session (with a flag on the local-only
// chats), the source roots that will be backed up, the data classes and five
// fixed statements of what the cloud copy is. Its id is derived from its own
// content, so it changes whenever a session is captured, a title changes, the
// local-only set is edited, sync is switched or the roots differ. Enabling and
// changing the local-only chats both take the id of the review the user saw;
// the review is rebuilt at that moment and the request is refused when the
// id no longer matches. The review itself is never stored.
//
// Roots are those of the enabled capture sources; computing them is the
// caller's business. The data directory is passed already resolved.
//
// Disabling sync is cloudsync::Disable; it keeps the local-only set.
//
// Errors: every failure is a value whose text is the system's own. The two
// stale-review texts and "unknown or stale project selection %q" contain the
// word "stale" (callers answer those as a conflict). On error no result is
// returned.
//
// Thread safety: nothing is kept between calls and no lock is taken. Between
// the rebuild of the review and the writes another process may change the
// archive; that change shows only in the next review.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/cloudsync/state.h"
#include "core/store/sqlite/store.h"

namespace strovia::syncboundary {

inline constexpr std::string_view kReviewIDPrefix = "review_";
inline constexpr std::string_view kCloudProcessingBoundary =
    "provider-readable private Cloud processing; not end-to-end encrypted and not normalized-only";
inline constexpr std::string_view kSearchRestoreBehavior =
    "uploaded artifacts are durably backed up after checksum acknowledgement; Cloud processing is "
    "asynchronous; search becomes available after indexing; restore downloads source artifacts "
    "into the local archive";
inline constexpr std::string_view kTemporarySpoolBehavior =
    "bounded restrictive local spool is removed after durable object acknowledgement";
// The project key of a session whose project cannot be told.
inline constexpr std::string_view kUnassignedProject = "unassigned";

// Stale-review refusals.
inline constexpr std::string_view kStaleEnableMessage =
    "sync review is stale; review the current archive scope again";
inline constexpr std::string_view kStaleExclusionMessage =
    "sync review is stale; refresh the archive and try again";

// One archived session as the review shows it; fields copied from the
// archive's session, the captured texts (title, project path, remote)
// redacted with the standard secret scanner.
struct ReviewSession {
  std::string ID;
  std::string SourceType;
  std::string SourceSessionID;
  std::string Title;
  std::string ProjectPath;
  std::string RepoRemote;
  base::Time UpdatedAt;
  bool SyncExcluded = false;  // in the archive's local-only set

  friend bool operator==(const ReviewSession&, const ReviewSession&) = default;
};

struct Review {
  std::string ID;  // "review_" and 32 lower-case hex digits
  // The cloud-sync state exists, is enabled and holds "source_artifacts".
  bool SyncEnabled = false;
  // The given roots trimmed, blanks and duplicates dropped, sorted by bytes.
  std::vector<std::string> SourceRoots;
  // Every archived session, by ascending id.
  std::vector<ReviewSession> Sessions;
  // The constants: ["source_artifacts"] and the fixed statements above.
  std::vector<std::string> DataClasses;
  std::string BackupBoundary;
  std::string CloudProcessingBoundary;
  std::string SearchRestoreBehavior;
  std::string TemporarySpoolBehavior;
  std::string RemoteRetentionPolicy;

  friend bool operator==(const Review&, const Review&) = default;
};

// The JSON form uses the field names themselves as keys; the id is the
// digest of this form (with ID empty), so key order and the null of an empty
// session list are part of the contract.
constexpr auto JsonFields(const ReviewSession*) {
  return std::tuple{
      json::Field{"ID", &ReviewSession::ID},
      json::Field{"SourceType", &ReviewSession::SourceType},
      json::Field{"SourceSessionID", &ReviewSession::SourceSessionID},
      json::Field{"Title", &ReviewSession::Title},
      json::Field{"ProjectPath", &ReviewSession::ProjectPath},
      json::Field{"RepoRemote", &ReviewSession::RepoRemote},
      json::Field{"UpdatedAt", &ReviewSession::UpdatedAt},
      json::Field{"SyncExcluded", &ReviewSession::SyncExcluded},
  };
}

constexpr auto JsonFields(const Review*) {
  return std::tuple{
      json::Field{"ID", &Review::ID},
      json::Field{"SyncEnabled", &Review::SyncEnabled},
      json::Field{"SourceRoots", &Review::SourceRoots},
      json::Field{"Sessions", &Review::Sessions, json::kNullWhenEmpty},
      json::Field{"DataClasses", &Review::DataClasses},
      json::Field{"BackupBoundary", &Review::BackupBoundary},
      json::Field{"CloudProcessingBoundary", &Review::CloudProcessingBoundary},
      json::Field{"SearchRestoreBehavior", &Review::SearchRestoreBehavior},
      json::Field{"TemporarySpoolBehavior", &Review::TemporarySpoolBehavior},
      json::Field{"RemoteRetentionPolicy", &Review::RemoteRetentionPolicy},
  };
}

// Builds the review of the archive as it is now. Errors: "store is
// required" for a null store; the store's and the cloud-sync state's errors
// unchanged (a state never recorded counts as disabled); the context's error
// when it has ended.
base::Result<Review> BuildReview(const base::Context& ctx, sqlite::Store* store,
                                 std::string_view data_dir,
                                 const std::vector<std::string>& source_roots);

struct EnableResult {
  cloudsync::State State;                      // the enabled state as saved
  std::vector<std::string> LocalOnlySessions;  // sorted
};

// Turns sync on for the reviewed boundary. In order: rebuilds the review and
// requires `review_id` to be non-blank and equal to its id (kStaleEnableMessage);
// checks every id of `local_only_session_ids` against the review ("unknown
// session %q in sync boundary"); makes sure a cloud-sync state exists
// (created disabled, with the legacy-consent migration word when
// consent.json exists; "inspect legacy consent: ..." when that cannot be
// told); refuses a state already enabled with "source_artifacts" ("cloud
// sync is already enabled; disable it before changing the reviewed
// boundary"); then writes the consent record with the reviewed roots ("save
// reviewed source scope: ..."), replaces the archive's local-only set with
// exactly the given ids ("apply upload chat scope: ..."), and enables the
// state with "source_artifacts" ("open global sync gate: ..."). Refusals write
// nothing beyond the disabled state; the three writes are not atomic
// together, and a later Enable overwrites what a failed one left. The
// clock stamps the consent and the state.
base::Result<EnableResult> Enable(const base::Context& ctx, sqlite::Store* store,
                                  std::string_view data_dir,
                                  const std::vector<std::string>& source_roots,
                                  std::string_view review_id,
                                  const std::vector<std::string>& local_only_session_ids,
                                  const base::Clock& clock = base::SystemClock());

struct ExclusionUpdate {
  std::string ReviewID;                        // of the review rebuilt after the change
  std::vector<std::string> LocalOnlySessions;  // all of them, sorted
};

// Keeps the targets local-only (`keep_local` true) or includes them again
// (false), leaving the other local-only chats as they are. A non-blank
// `review_id` must equal the rebuilt review's id (kStaleExclusionMessage); a
// blank one skips the check. The targets are either every reviewed session
// of one project key (trimmed; "project:<name>") or the given chat ids, never
// both. Errors: "store is required", "choose a project or specific chats, not
// both", "projectless chats must be selected individually", "unknown or stale
// project selection %q", "unknown session %q in sync boundary", "choose at
// least one chat", "choose a project or at least one chat", "save contextual
// sync exclusion: ...", and the errors of BuildReview and of the store.
base::Result<ExclusionUpdate> UpdateExclusions(const base::Context& ctx, sqlite::Store* store,
                                               std::string_view data_dir,
                                               const std::vector<std::string>& source_roots,
                                               std::string_view review_id,
                                               std::string_view project_key,
                                               const std::vector<std::string>& chat_session_ids,
                                               bool keep_local);

// The project key UpdateExclusions matches: "project:" and a lower-case
// project name told from the session's project path (a folder below "code"
// or "workspaces", a Claude Code project folder, the folder before
// ".worktrees", or the last folder), else from the repository remote's last
// part; "unassigned" when neither tells one. Computed, never stored.
std::string ReviewSessionProjectKey(const ReviewSession& session);

}  // namespace strovia::syncboundary
