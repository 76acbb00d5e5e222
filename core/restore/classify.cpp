/*
 * Turns what the disk, the sync state and the consent record say about a session into its restore
 * class. localSourceEvidence picks one configured source for the session's file and reports flags
 * about it; ClassifyLegacySession wants them all set before it offers a backfill, and
 * BackfillAvailableSessionIDs applies that to a list. Nothing is kept between calls, so the answer
 * can change once the file comes or goes.
 */
#include "core/restore/classify.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::restore {

namespace fp = base::filepath;

namespace internal {

// The path is outside when the first component of its name relative to the root is "..". The slash
// in "../" matters: "/a/..b" under "/a" gives "..b", which is inside.
bool pathWithin(const std::string& path, const std::string& root) {
  auto abs_path = fp::Abs(path);
  auto abs_root = fp::Abs(root);
  if (!abs_path || !abs_root) return false;
  auto rel = fp::Rel(*abs_root, *abs_path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

SourceEvidence localSourceEvidence(const std::vector<capture::SourceConfig>& sources,
                                   const consent::Record& consent, const schema::Session& session,
                                   const cloudsync::State& state) {
  // "." stands for no path: a missing entry keeps it and a blank one cleans to it.
  std::string source_path = ".";
  if (auto it = session.Metadata.find("source_path"); it != session.Metadata.end()) {
    source_path = fp::Clean(base::TrimSpace(it->second));
  }

  const capture::SourceConfig* source = nullptr;
  std::string root;
  for (const capture::SourceConfig& candidate : sources) {
    std::string cleaned = fp::Clean(base::TrimSpace(candidate.Root));
    // A blank root would otherwise mean the working directory and claim the files below it.
    if (cleaned == ".") continue;
    // The first root that holds the file decides, even when its type does
    // not fit: a later, wider root never claims another source's files.
    if (source_path == "." || pathWithin(source_path, cleaned)) {
      source = &candidate;
      root = std::move(cleaned);
      break;
    }
  }
  if (source == nullptr) return {};

  SourceEvidence evidence;
  struct stat st;
  evidence.present = source_path != "." && ::stat(source_path.c_str(), &st) == 0;
  evidence.same_source = state.Enabled && session.SourceType == source->SourceType &&
                         (source->MachineID.empty() || source->MachineID == session.MachineID);
  evidence.reviewed = std::ranges::any_of(
      state.ReviewedSourceRoots, [&](const std::string& r) { return fp::Clean(r) == root; });
  // `root` is already cleaned, so a consent root stored with a trailing slash does not match,
  // while a reviewed root does.
  evidence.consented = std::ranges::find(consent.SourceRoots, root) != consent.SourceRoots.end();
  return evidence;
}

}  // namespace internal

Classification ClassifyLegacySession(bool source_backed,
                                     const std::vector<capture::SourceConfig>& sources,
                                     const consent::Record& consent, const schema::Session& session,
                                     const cloudsync::State& state) {
  if (source_backed) return Classification(kSourceBacked);
  const internal::SourceEvidence e =
      internal::localSourceEvidence(sources, consent, session, state);
  if (e.present && e.same_source && e.reviewed && e.consented &&
      cloudsync::HasDataClass(state, cloudsync::kDataClassSourceArtifacts)) {
    return Classification(kBackfillAvailable);
  }
  if (!session.ID.empty()) return Classification(kNormalizedOnly);
  return Classification(kUnavailable);
}

std::vector<std::string> BackfillAvailableSessionIDs(
    const std::vector<schema::Session>& sessions, const std::vector<capture::SourceConfig>& sources,
    const consent::Record& consent, const cloudsync::State& state) {
  std::set<std::string> ids;
  for (const schema::Session& session : sessions) {
    if (ClassifyLegacySession(false, sources, consent, session, state) != kBackfillAvailable)
      continue;
    std::string_view id = base::TrimSpace(session.ID);
    // A blank id can get this far, because a backfill is decided before the id is looked at.
    if (!id.empty()) ids.emplace(id);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace strovia::restore
