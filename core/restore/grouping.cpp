/*
 * Turns a flat list of staged entries into an ordered history per agent session and measures that
 * history against what an archived session's metadata says it holds. Entries are first bucketed by
 * key and sorted by generation; coverageChain walks such a group once and depends on that
 * ascending order to tell a continuation from a gap. The resulting chain feeds both the provenance
 * record and the check against an earlier record, so the writer and the parser of that text must
 * stay in step. The remaining helpers answer yes-or-no questions about one artifact, session or
 * manifest.
 */
#include "core/restore/grouping.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/agents/agents.h"
#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/restore/staging_files.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::restore {

namespace {

// Keeps neighbouring fields of a key apart: without a separator, "ab" + "c" and "a" + "bc" would
// give the same key.
constexpr char kUnitSeparator = '\x1f';

}  // namespace

std::string entrySortKey(const Entry& entry) {
  if (entry.Artifact) {
    const Artifact& a = *entry.Artifact;
    // The zero padding makes text order agree with numeric order: unpadded, generation 10 would
    // sort before 9. Twenty digits are enough for the largest uint64_t.
    return fmt::format("{}{}{:020}{}{}", a.ArtifactID, kUnitSeparator, a.Generation, kUnitSeparator,
                       a.SourceSessionID);
  }
  if (entry.Session) return fmt::format("legacy{}{}", kUnitSeparator, entry.Session->SessionID);
  return "legacy";
}

std::string groupKey(const Artifact& a) {
  return fmt::format("{}{}{}{}{}{}{}{}{}", a.SourceType, kUnitSeparator, a.SourceID, kUnitSeparator,
                     a.SourceSessionID, kUnitSeparator, a.SessionID, kUnitSeparator, a.MachineID);
}

std::vector<entryGroup> groupEntries(const std::vector<Entry>& entries) {
  // std::string compares as unsigned bytes, so the map's order is byte order.
  // Each member carries its generation beside it, so that the sort compares
  // plain numbers instead of reaching into an optional that every member
  // is known (but not to the compiler) to hold.
  std::map<std::string, std::vector<std::pair<uint64_t, Entry>>> by_key;
  for (const Entry& e : entries)
    if (e.Artifact) by_key[groupKey(*e.Artifact)].emplace_back(e.Artifact->Generation, e);
  std::vector<entryGroup> groups;
  groups.reserve(by_key.size());
  for (auto& [key, members] : by_key) {
    // Stability keeps entries of equal generation in input order. coverageChain compares a
    // possible duplicate only with the last entry it took, so the sort is also what brings copies
    // of one generation close together.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> sorted;
    sorted.reserve(members.size());
    for (auto& member : members) sorted.push_back(std::move(member.second));
    groups.push_back(entryGroup{key, std::move(sorted)});
  }
  return groups;
}

std::string sourceType(const Entry& entry) {
  if (!entry.Artifact) return "import";
  auto word = schema::ParseSourceType(entry.Artifact->SourceType);
  return word ? *word : std::string("import");
}

std::string restoredArtifactID(std::string_view manifest_id, const Artifact& artifact) {
  return fmt::format("restore:{}:{}:g{}", safeID(manifest_id), safeID(artifact.ArtifactID),
                     artifact.Generation);
}

// Both metadata keys must be present. The generation is compared as decimal text, so a stored "07"
// does not match generation 7.
bool sameRestoreProvenance(const Entry& entry, const schema::Session& existing) {
  if (!entry.Artifact) return false;
  auto id = existing.Metadata.find("restore_artifact_id");
  auto generation = existing.Metadata.find("restore_generation");
  return id != existing.Metadata.end() && generation != existing.Metadata.end() &&
         id->second == entry.Artifact->ArtifactID &&
         generation->second == std::to_string(entry.Artifact->Generation);
}

bool canReplaceExisting(std::string_view conflict_policy, const schema::Session& existing) {
  // The classification is tested before the policy, so a normalized or pulled copy gives way under
  // any policy; a session without a classification is decided by the policy alone.
  auto classification = existing.Metadata.find("restore_classification");
  // A normalized copy, restored or pulled, gives way to its source.
  if (classification != existing.Metadata.end() &&
      (base::EqualFold(classification->second, kNormalizedOnly) ||
       base::EqualFold(classification->second, syncrestore::kPulledClassification)))
    return true;
  return base::EqualFold(conflict_policy, "replace");
}

bool hasReader(const Artifact& a) {
  const agents::Agent* agent = agents::FromOption(a.SourceType);
  if (agent == nullptr) return false;
  static constexpr std::string_view kKinds[] = {"", "growing_log_segment", "immutable_file",
                                                "source_native_projection", "sqlite_snapshot"};
  // The kind is matched exactly, case included, unlike the coverage mode elsewhere in these rules.
  if (std::find(std::begin(kKinds), std::end(kKinds), a.ArtifactKind) == std::end(kKinds))
    return false;
  const std::string ext = sourceExtension(a);
  if (ext == ".md") return agent->Memory != nullptr;
  if (ext == ".db") return agent->Database != nullptr;
  return true;
}

bool hasSegmentCoverage(const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
    return e.Artifact && base::EqualFold(e.Artifact->Coverage.Mode, "segment");
  });
}

ByteCoverage byteCoverage(const Artifact& a) {
  // Any mode other than "segment" counts as complete. A negative length is clamped to 0 so that
  // End never falls below Start.
  if (!base::EqualFold(a.Coverage.Mode, "segment")) {
    return ByteCoverage{.Known = true, .Start = 0, .End = std::max<int64_t>(a.ByteLength, 0)};
  }
  const std::vector<std::string_view> parts =
      base::Split(base::TrimSpace(a.Coverage.Checkpoint), ":");
  // Parts after the third are ignored here: "bytes:100:250:prefix:..." gives [100, 250). An empty
  // range such as "bytes:100:100" is accepted, while "bytes:250:100" leaves the coverage unknown.
  if (parts.size() < 3 || parts[0] != "bytes") return ByteCoverage{};
  const std::optional<int64_t> start = base::ParseInt(parts[1]);
  const std::optional<int64_t> end = base::ParseInt(parts[2]);
  if (!start || !end || *start < 0 || *end < *start) return ByteCoverage{};
  return ByteCoverage{.Known = true, .Start = *start, .End = *end};
}

std::string checkpointPrefixHash(const Artifact& a) {
  const std::vector<std::string_view> parts =
      base::Split(base::TrimSpace(a.Coverage.Checkpoint), ":");
  // The hash must be 64 hex digits, the length of a SHA-256. Anything else reads as no hash, and
  // coverageChain then joins on offsets alone.
  if (parts.size() < 5 || parts[0] != "bytes" || parts[3] != "prefix" || parts[4].size() != 64 ||
      !base::IsHex(parts[4]))
    return "";
  return base::ToLower(parts[4]);
}

// With generations 1 [0, 100), 2 [100, 250) and 3 [300, 400), the first two join; the third starts
// at 300 rather than 250, so it goes to Unjoined and Missing becomes its parent, or 2 if it names
// none. A later generation 4 covering [0, 500) discards all of that and becomes the whole chain.
CoverageChain coverageChain(const std::vector<Entry>& entries, const ChainOptions& options) {
  CoverageChain chain;
  bool end_known = true;
  int64_t end = 0;
  // The hash of the file's bytes [0, end) while the chain holds all of them
  // and they could be read.
  std::optional<base::Sha256Hasher> bytes;
  // The hasher is taken by value, so a failed read or a rejected join leaves the running hash in
  // `bytes` untouched.
  auto fed = [&](const Entry& e, base::Sha256Hasher hasher) -> std::optional<base::Sha256Hasher> {
    if (!options.Feed || !options.Feed(e, hasher)) return std::nullopt;
    return hasher;
  };
  for (const Entry& e : entries) {
    // Skipping these guarantees that every entry in the chain has an artifact, which the unchecked
    // dereferences of Entries.back() here, in groupProvenance and in holdsChain rely on.
    if (!e.Artifact) continue;
    const Artifact& a = *e.Artifact;
    // A second copy of the generation just taken (the same bytes sent
    // twice) adds nothing.
    if (!chain.Entries.empty() && chain.Entries.back().Artifact->Generation == a.Generation &&
        chain.Entries.back().Artifact->Checksum == a.Checksum)
      continue;
    const ByteCoverage c = byteCoverage(a);
    if (c.Known && c.Start == 0) {
      // A whole history from its first byte: whatever came before is
      // replaced, a gap before it included.
      chain = CoverageChain{};
      chain.Entries.push_back(e);
      bytes = fed(e, base::Sha256Hasher());
      end = c.End;
      end_known = true;
      continue;
    }
    // This test stands after the one for byte 0, so that a whole history can still end a gap, and
    // before the one for unknown coverage, so that an unreadable checkpoint cannot slip past it.
    if (!chain.Unjoined.empty()) {
      chain.Unjoined.push_back(e);  // nothing joins past a gap
      continue;
    }
    if (!c.Known) {
      // Where it begins cannot be told: it is taken in generation order.
      chain.Entries.push_back(e);
      // The running hash and the end offset no longer describe the chain. The next segment with
      // known coverage therefore joins unchecked and sets the end again.
      bytes.reset();
      end_known = false;
      continue;
    }
    if (chain.Entries.empty()) {
      if (!options.GenerationsSelected) {
        chain.Missing = a.ParentGeneration != 0 ? a.ParentGeneration : a.Generation - 1;
        chain.Unjoined.push_back(e);
        continue;
      }
      chain.Entries.push_back(e);  // the selection begins where this segment does
      chain.From = c.Start;
      // A prefix hash covers the source from byte 0, which this chain lacks, so later segments are
      // joined by offset only.
      bytes.reset();
      end = c.End;
      end_known = true;
      continue;
    }
    bool joins = !end_known || c.Start == end;
    std::optional<base::Sha256Hasher> next;
    if (joins && end_known && bytes) {
      const std::string want = checkpointPrefixHash(a);
      // The segment is hashed even when it names no prefix hash, so that a later segment that does
      // can still be checked. If its bytes cannot be read, the offset match stands.
      next = fed(e, *bytes);
      if (next && !want.empty()) joins = base::HexEncode(next->Sum()) == want;
    }
    if (!joins) {
      chain.Missing = a.ParentGeneration != 0 ? a.ParentGeneration : a.Generation - 1;
      chain.Unjoined.push_back(e);
      continue;
    }
    chain.Entries.push_back(e);
    // When `next` is empty this clears the running hash too, and hash checks resume only after a
    // generation that starts at byte 0.
    bytes = std::move(next);
    end = c.End;
    end_known = true;
  }
  return chain;
}

bool selectsGenerations(const Manifest& manifest) {
  const Scope& scope = manifest.Scope;
  // One end of the activity window is enough, and a window of blanks counts as unset.
  return !scope.ArtifactIDs.empty() || !base::TrimSpace(scope.ActivityFrom).empty() ||
         !base::TrimSpace(scope.ActivityTo).empty();
}

std::string groupProvenanceKey(std::string_view key) { return "restore_group_" + safeID(key); }

std::string groupProvenance(const CoverageChain& chain) {
  if (chain.Entries.empty()) return "";
  const Artifact& a = *chain.Entries.back().Artifact;
  // heldByGroup reads this back by position, so the field order and the single spaces must match
  // there. Generation 12 of artifact "a7" from byte 0 gives "12 0 a7".
  return fmt::format("{} {} {}", a.Generation, chain.From, a.ArtifactID);
}

std::optional<GroupProvenance> heldByGroup(const schema::Session& existing, std::string_view key) {
  auto it = existing.Metadata.find(groupProvenanceKey(key));
  if (it == existing.Metadata.end()) return std::nullopt;
  const std::vector<std::string_view> parts = base::Split(it->second, " ");
  // A record that does not parse is treated as absent, which sends holdsChain to the session's own
  // provenance. Negative numbers are rejected below, before the cast to unsigned.
  if (parts.size() != 3) return std::nullopt;
  const std::optional<int64_t> generation = base::ParseInt(parts[0]);
  const std::optional<int64_t> from = base::ParseInt(parts[1]);
  if (!generation || !from || *generation < 0 || *from < 0) return std::nullopt;
  return GroupProvenance{.Generation = static_cast<uint64_t>(*generation),
                         .From = *from,
                         .ArtifactID = std::string(parts[2])};
}

bool holdsChain(const CoverageChain& chain, const schema::Session& existing, std::string_view key) {
  if (chain.Entries.empty()) return false;
  const Artifact& last = *chain.Entries.back().Artifact;
  if (auto held = heldByGroup(existing, key)) {
    // A newer recorded generation settles the matter by its number alone. For an equal one the
    // start decides: a copy held from byte 0 covers a chain from 100, but one held from 100 does
    // not cover a chain from 0.
    if (held->Generation > last.Generation) return true;
    return held->Generation == last.Generation && held->ArtifactID == last.ArtifactID &&
           held->From <= chain.From;
  }
  if (!sameRestoreProvenance(chain.Entries.back(), existing)) return false;
  auto from = existing.Metadata.find(std::string(kRestoreCoverageFromKey));
  // An absent key means the copy begins at byte 0, which is no later than any chain's start; a
  // value that does not parse counts as not held.
  if (from == existing.Metadata.end()) return true;
  const std::optional<int64_t> held = base::ParseInt(from->second);
  return held && *held <= chain.From;
}

bool restoredFromBackup(const schema::Session& existing) {
  auto classification = existing.Metadata.find("restore_classification");
  return classification != existing.Metadata.end() &&
         base::EqualFold(classification->second, kSourceBacked);
}

}  // namespace strovia::restore
