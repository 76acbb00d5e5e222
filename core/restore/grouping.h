// How staged manifest entries are ordered and grouped by the agent session
// they belong to, and the rules that decide what a group does to a session
// the archive already holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/restore/records.h"
#include "core/schema/schema.h"

namespace strovia::restore {

// The staged entries of one agent session, all carrying an artifact, sorted
// by generation (the last one is the newest).
struct entryGroup {
  std::string key{};
  std::vector<Entry> entries{};
};

// The order of all work on a manifest: for an entry with an artifact, the
// artifact id, 0x1F, the generation as 20 decimal digits, 0x1F and the
// source session id; for one with only a session, "legacy", 0x1F and the
// session id; otherwise "legacy".
std::string entrySortKey(const Entry& entry);

// The artifact's source type, source id, source session id and session id,
// joined with 0x1F.
std::string groupKey(const Artifact& artifact);

// Every entry that carries an artifact, in the group of its key; groups in
// ascending byte order of their keys, entries by generation (stable).
std::vector<entryGroup> groupEntries(const std::vector<Entry>& entries);

// The artifact's source type as the archive's word, or "import" when there
// is no artifact or the word is unknown.
std::string sourceType(const Entry& entry);

// "restore:<safeID(manifest)>:<safeID(artifact)>:g<generation>".
std::string restoredArtifactID(std::string_view manifest_id, const Artifact& artifact);

// Whether the session was restored from this very artifact version (its
// "restore_artifact_id" and "restore_generation" name it exactly).
bool sameRestoreProvenance(const Entry& entry, const schema::Session& existing);

// Whether a group may be imported over the session: one restored from
// normalized records or pulled, or any under the policy "replace" (all
// without regard to case).
bool canReplaceExisting(std::string_view conflict_policy, const schema::Session& existing);

// Whether some entry's artifact covers a segment of a growing log.
bool hasSegmentCoverage(const std::vector<Entry>& entries);

}  // namespace strovia::restore
