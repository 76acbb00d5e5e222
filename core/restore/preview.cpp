#include "core/restore/preview.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include "core/base/text.h"
#include "core/restore/grouping.h"
#include "core/restore/manifest_ids.h"
#include "core/restore/restore_errors.h"
#include "core/restore/runner.h"

namespace strovia::restore {

base::Result<std::vector<std::string>> PreviewSkips(sqlite::Store& store, const Manifest& manifest,
                                                    const PreviewOptions& options) {
  const std::vector<Entry>& entries = manifest.Entries;
  std::vector<std::string> skips(entries.size());
  const int64_t max_bytes =
      options.MaxArtifactBytes > 0 ? options.MaxArtifactBytes : kDefaultMaxArtifactBytes;

  // The run's order: checks that keep the first of two listings see them so.
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entrySortKey(entries[a]) < entrySortKey(entries[b]);
  });

  ManifestIDCheck ids;
  std::set<std::tuple<std::string, uint64_t, std::string>> listed;
  // The entries each group restores, by group key: manifest indexes.
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i : order) {
    const Entry& e = entries[i];
    if (e.Classification != kSourceBacked || !e.Artifact) continue;
    const Artifact& a = *e.Artifact;
    if (!listed.emplace(a.ArtifactID, a.Generation, base::ToLower(a.Checksum)).second) {
      skips[i] = "duplicate";
    } else if (auto note = ids.Check(a)) {
      skips[i] = note->Code;
    } else if (a.ByteLength < 0 || a.ByteLength > max_bytes) {
      skips[i] = kCodeArtifactLimit;
    } else if (!hasReader(a)) {
      skips[i] = kCodeParserUnsupported;
    } else {
      groups[groupKey(a)].push_back(i);
    }
  }

  const bool selected = selectsGenerations(manifest);
  for (auto& [key, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      return entries[a].Artifact->Generation < entries[b].Artifact->Generation;
    });
    std::vector<Entry> group;
    for (size_t i : members) group.push_back(entries[i]);
    CoverageChain chain = coverageChain(group, {.GenerationsSelected = selected});
    auto in = [](const std::vector<Entry>& list, const Artifact& a) {
      return std::any_of(list.begin(), list.end(), [&](const Entry& e) {
        return e.Artifact->ArtifactID == a.ArtifactID && e.Artifact->Generation == a.Generation;
      });
    };
    // A selection that begins mid-history is restored whole where the run
    // brings what it continues, and not at all where it cannot.
    const bool lacks_start = chain.From > 0 && !options.BringsEarlierGenerations;
    if (chain.From > 0 && options.BringsEarlierGenerations) chain.From = 0;
    bool held = false;
    const Artifact& newest = *group.back().Artifact;
    if (!chain.Entries.empty() && !newest.SessionID.empty()) {
      if (auto session = TRY(sqlite::IfFound(store.GetSession(newest.SessionID))))
        held = holdsChain(chain, *session, key);
    }
    for (size_t i : members) {
      const Artifact& a = *entries[i].Artifact;
      // What a selection skips over is brought too, unless the backup
      // lacks it; only the run can tell.
      const bool gap = in(chain.Unjoined, a) && !(selected && options.BringsEarlierGenerations);
      if (gap || (lacks_start && in(chain.Entries, a)))
        skips[i] = kCodeGenerationMissing;
      else if (held)
        skips[i] = kCodeAlreadyRestored;
    }
  }
  return skips;
}

}  // namespace strovia::restore
