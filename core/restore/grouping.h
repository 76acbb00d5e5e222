// How staged manifest entries are ordered and grouped by the agent session
// they belong to, and the rules that decide what a group does to a session
// the archive already holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sha256.h"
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

// The artifact's source type, source id, source session id, session id and
// machine id, joined with 0x1F: two machines' copies of one path are two
// histories, each joined on its own.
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

// Whether the importer has a reader for what capture made of the artifact's
// source: a known agent, a kind capture makes (a blank one is taken as it
// comes), a memory file of an agent that keeps memories, a database of an
// agent that has one.
bool hasReader(const Artifact& artifact);

// Whether some entry's artifact covers a segment of a growing log.
bool hasSegmentCoverage(const std::vector<Entry>& entries);

// The bytes of the source an artifact holds, [Start, End): a segment's as
// its checkpoint ("bytes:<start>:<end>...") names them, a complete
// artifact's from 0. Known is false for a segment whose checkpoint does
// not read so.
struct ByteCoverage {
  bool Known = false;
  int64_t Start = 0;
  int64_t End = 0;
};
ByteCoverage byteCoverage(const Artifact& artifact);

// The prefix hash a segment's checkpoint names ("bytes:<start>:<end>:
// prefix:<hash>...", the hash of the source's bytes [0, end)), lower-cased;
// "" when it names none.
std::string checkpointPrefixHash(const Artifact& artifact);

// What a group restores: the generations (oldest first) that make up the
// source as its newest coverage holds it, and the byte where they begin.
// A transcript cut and written on after an upload starts again at byte 0:
// a generation that starts at 0 (every complete one does) takes the place
// of all before it, and a segment joins only where it continues the bytes
// held so far: at their end, and, where the bytes can be read, with the
// prefix hash of its checkpoint equal to that of the bytes so far followed
// by its own. So the histories before and after a cut are never joined,
// even where an older generation ends where a newer one starts. A segment
// whose checkpoint does not read is joined in generation order.
//
// A segment that cannot be joined leaves a gap: what comes before it is
// restored, it and what follows it are `Unjoined`, and `Missing` names the
// generation it follows (its parent, else the one before it). A chain
// whose first generation is absent is not restored from its middle unless
// the restore selected generations (`--artifact`, an activity window),
// where a selection of the newest segment alone begins where it does.
struct CoverageChain {
  std::vector<Entry> Entries{};
  int64_t From = 0;
  std::vector<Entry> Unjoined{};
  uint64_t Missing = 0;  // 0: nothing missing
};
struct ChainOptions {
  bool GenerationsSelected = false;
  // Feeds the staged bytes of an entry to the hasher; false when they
  // cannot be read (the join is then decided by the offsets alone).
  std::function<bool(const Entry&, base::Sha256Hasher&)> Feed{};
};
CoverageChain coverageChain(const std::vector<Entry>& entries, const ChainOptions& options = {});

// Whether the manifest's scope chose some generations of a session rather
// than every one (artifact ids, an activity window).
bool selectsGenerations(const Manifest& manifest);

// The metadata key of a restored session that names the byte its restored
// copy begins at (absent: 0).
inline constexpr std::string_view kRestoreCoverageFromKey = "restore_coverage_from";

// The metadata key under which a restored session records what the group
// of `key` restored into it, and that record: the newest generation, the
// byte the restored copy begins at and the artifact id. A session made of
// several groups (the copies of several machines) holds one per group.
std::string groupProvenanceKey(std::string_view key);
std::string groupProvenance(const CoverageChain& chain);
struct GroupProvenance {
  uint64_t Generation = 0;
  int64_t From = 0;
  std::string ArtifactID{};
};
std::optional<GroupProvenance> heldByGroup(const schema::Session& existing, std::string_view key);

// Whether the session holds what `chain` restores: the group of `key`
// restored into it the chain's newest artifact version (or a newer
// generation of it), from a byte no later than the chain's; for a session
// restored before groups recorded themselves, the session's own provenance
// names that version.
bool holdsChain(const CoverageChain& chain, const schema::Session& existing, std::string_view key);

// Whether the session is a copy that an earlier restore of this archive
// wrote from the account's backup (of this machine or another one), which
// a newer backup of it takes the place of.
bool restoredFromBackup(const schema::Session& existing);

}  // namespace strovia::restore
