// Weighted reciprocal-rank fusion.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.h"
#include "core/searchcore/searchcore.h"

namespace strovia::searchcore {

// Each list adds Weight / (K + position) to the score of every distinct id in it, with positions
// counted from 1.
std::vector<FusedResult> ReciprocalRankFusion(const std::vector<RankedList>& lists, double k) {
  const double K = k > 0 ? k : 60;
  std::vector<FusedResult> results;
  std::unordered_map<std::string, size_t> index;  // id -> position in results
  for (const RankedList& list : lists) {
    // Written as a negation so that a NaN weight is skipped along with zero and negative ones.
    if (!(list.Weight > 0)) continue;
    std::string key(base::TrimSpace(list.Name));
    if (key.empty()) key = "unnamed";
    std::unordered_set<std::string_view> counted;
    int position = 0;
    for (const std::string& raw : list.IDs) {
      // Counted before the skip below, so blank and repeated entries still use up a position.
      ++position;
      std::string_view id = base::TrimSpace(raw);
      if (id.empty() || !counted.insert(id).second) continue;
      auto [it, inserted] = index.try_emplace(std::string(id), results.size());
      if (inserted) results.push_back(FusedResult{std::string(id), 0, {}});
      FusedResult& r = results[it->second];
      r.Score += list.Weight / (K + position);
      r.Ranks[key] = position;
    }
  }
  std::sort(results.begin(), results.end(), [](const FusedResult& a, const FusedResult& b) {
    // Ids are unique in results, so the tie-break leaves no two entries equal and the order is
    // repeatable.
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.ID < b.ID;
  });
  return results;
}

}  // namespace strovia::searchcore
