// Turning sync on for a reviewed boundary.
#include <unordered_set>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/consent/record.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/syncboundary/internal.h"

namespace strovia::syncboundary {

namespace internal {

// Works on the normalised request, so duplicates and blank entries are gone before the lookup and
// the returned list can be stored as it is.
base::Result<std::vector<std::string>> SelectSessionExclusions(
    const std::vector<ReviewSession>& reviewed, const std::vector<std::string>& requested) {
  std::vector<std::string> ids = NormalizeList(requested);
  // An empty selection is a valid answer: Enable then replaces the stored local-only set with an
  // empty one.
  if (ids.empty()) return ids;
  // Holds views into the ids of reviewed, which outlives this set, so no id is copied.
  std::unordered_set<std::string_view> known;
  known.reserve(reviewed.size());
  for (const ReviewSession& s : reviewed) known.insert(s.ID);
  for (const std::string& id : ids) {
    if (!known.contains(id)) {
      return base::Fail(base::Errorf("unknown session {} in sync boundary", base::Quote(id)));
    }
  }
  return ids;
}

base::Result<cloudsync::State> EnsureDisabledState(std::string_view data_dir,
                                                   const base::Clock& clock) {
  base::Result<bool> legacy = base::Exists(consent::Path(data_dir));
  // A failed check differs from an absent file. Guessing here could record the wrong migration
  // word, so no state is created.
  if (!legacy) return base::Fail(base::Wrap(legacy.error(), "inspect legacy consent"));
  return cloudsync::EnsureDisabledMigration(data_dir, *legacy, clock);
}

}  // namespace internal

base::Result<EnableResult> Enable(const base::Context& ctx, sqlite::Store* store,
                                  std::string_view data_dir,
                                  const std::vector<std::string>& source_roots,
                                  std::string_view review_id,
                                  const std::vector<std::string>& local_only_session_ids,
                                  const base::Clock& clock) {
  Review review = TRY(BuildReview(ctx, store, data_dir, source_roots));
  // The review was just rebuilt from current data, so a different id means the scope moved since
  // it was shown. The comparison uses the untrimmed id, so one trailing blank is enough to refuse.
  if (base::TrimSpace(review_id).empty() || review_id != review.ID) {
    return base::Fail(base::NewError(std::string(kStaleEnableMessage)));
  }
  std::vector<std::string> local_only =
      TRY(internal::SelectSessionExclusions(review.Sessions, local_only_session_ids));

  // Must run before consent::Save: the presence of consent.json picks the migration word, and the
  // record saved below would make a fresh setup look like a legacy one.
  cloudsync::State state = TRY(internal::EnsureDisabledState(data_dir, clock));
  // A state enabled without source artifacts passes, and is enabled again below with that class.
  if (state.Enabled && cloudsync::HasDataClass(state, cloudsync::kDataClassSourceArtifacts)) {
    return base::Fail(base::NewError(
        "cloud sync is already enabled; disable it before changing the reviewed boundary"));
  }
  // The last chance to stop before anything the user agreed to is written.
  TRY(ctx.Err());

  // Consent and the local-only set go first, so the gate never opens on a
  // boundary that is not yet recorded.
  consent::Record record;
  record.SourceRoots = review.SourceRoots;
  if (auto st = consent::Save(data_dir, record, clock); !st) {
    return base::Fail(base::Wrap(st.error(), "save reviewed source scope"));
  }
  if (auto st = sqlite::ReplaceSyncExcludedSessions(*store, local_only); !st) {
    return base::Fail(base::Wrap(st.error(), "apply upload chat scope"));
  }
  // Hands over the loaded state so that its migration word carries into the enabled one.
  auto enabled = cloudsync::Enable(data_dir, state, review.SourceRoots,
                                   {std::string(cloudsync::kDataClassSourceArtifacts)}, clock);
  if (!enabled) return base::Fail(base::Wrap(enabled.error(), "open global sync gate"));

  return EnableResult{.State = std::move(*enabled), .LocalOnlySessions = std::move(local_only)};
}

}  // namespace strovia::syncboundary
