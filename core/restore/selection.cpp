/*
 * Compares the ids a manifest's scope names with those its entries carry, and builds the fetcher
 * for older generations. The misses from selectionMisses can be passed to nothingSelected, which
 * extends them only when no entry is restorable. Both work on the manifest alone, while the
 * fetcher calls the function it was given to obtain a second, narrower manifest and filters that.
 */
#include "core/restore/selection.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/restore/grouping.h"
#include "core/restore/restore_errors.h"

namespace strovia::restore {

const base::Error ErrNothingSelected =
    base::NewSentinel("nothing in the backup matches the selection");

std::vector<ItemError> selectionMisses(const Manifest& manifest) {
  // Filled from every entry whatever its classification, so an id that only an unavailable entry
  // carries is no miss here; nothingSelected adds it.
  std::set<std::string> artifacts, sessions, machines;
  for (const Entry& e : manifest.Entries) {
    if (e.Artifact) {
      artifacts.insert(e.Artifact->ArtifactID);
      sessions.insert(e.Artifact->SessionID);
      machines.insert(e.Artifact->MachineID);
    }
    if (e.Session) {
      sessions.insert(e.Session->SessionID);
      machines.insert(e.Session->MachineID);
    }
  }
  const Scope& scope = manifest.Scope;
  std::vector<ItemError> misses;
  for (const std::string& id : scope.ArtifactIDs)
    if (!id.empty() && !artifacts.contains(id))
      misses.push_back(ItemError{.ArtifactID = id, .Code = kCodeNotInBackup});
  for (const std::string& id : scope.SessionIDs)
    if (!id.empty() && !sessions.contains(id))
      misses.push_back(ItemError{.SessionID = id, .Code = kCodeNotInBackup});
  for (const std::string& id : scope.MachineIDs)
    if (!id.empty() && !machines.contains(id))
      misses.push_back(ItemError{.Code = kCodeNotInBackup, .MachineID = id});
  return misses;
}

std::vector<ItemError> nothingSelected(const Manifest& manifest,
                                       const std::vector<ItemError>& misses) {
  const Scope& scope = manifest.Scope;
  if (scope.ArtifactIDs.empty() && scope.SessionIDs.empty() && scope.MachineIDs.empty()) return {};
  std::vector<ItemError> none = misses;
  for (const Entry& e : manifest.Entries) {
    // One entry with any other classification ends the search with an empty list, even when
    // `misses` is not empty.
    if (e.Classification != kUnavailable) return {};
    ItemError item{.Code = kCodeNotInBackup};
    if (e.Artifact) {
      item.ArtifactID = e.Artifact->ArtifactID;
      item.SessionID = e.Artifact->SessionID;
    } else if (e.Session) {
      item.SessionID = e.Session->SessionID;
    }
    if (item.ArtifactID.empty() && item.SessionID.empty()) continue;
    // Generations 1 and 2 of one artifact in one session, both unavailable, build equal items, so
    // the second is dropped.
    if (std::find(none.begin(), none.end(), item) == none.end()) none.push_back(std::move(item));
  }
  return none;
}

EarlierGenerationsFetcher CloudEarlierGenerations(ManifestForScope manifest_for) {
  return [manifest_for = std::move(manifest_for)](
             const base::Context& ctx, const Artifact& newest) -> base::Result<std::vector<Entry>> {
    std::vector<Entry> out;
    if (newest.SessionID.empty()) return out;
    Scope scope{.Mode = "selective", .SessionIDs = {newest.SessionID}};
    // An empty machine id is left out, so the request is then narrowed by session alone.
    if (!newest.MachineID.empty()) scope.MachineIDs = {newest.MachineID};
    const Manifest held = TRY(manifest_for(ctx, scope));
    const std::string key = groupKey(newest);
    for (const Entry& e : held.Entries) {
      if (e.Classification != kSourceBacked || !e.Artifact) continue;
      // The session may hold other groups, hence the key check. With `newest` at generation 3,
      // generations 1 and 2 stay and 3 or later go; the result keeps the manifest's order,
      // unsorted.
      if (groupKey(*e.Artifact) != key || e.Artifact->Generation >= newest.Generation) continue;
      out.push_back(e);
    }
    return out;
  };
}

}  // namespace strovia::restore
