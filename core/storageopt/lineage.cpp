/*
 * Decides from upload rows alone whether the cloud holds the file as it now is, and returns the
 * artifacts that prove it or a reason for refusal. Rows of the same session and path are sorted by
 * generation; the newest complete copy settles the matter, and without one the segments must form
 * an unbroken chain from byte 0 to the file's size. It reads no file: size and checksum come from
 * the caller, who also receives the segment ranges and checksums to compare with the bytes.
 */
#include "core/storageopt/lineage.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::storageopt::internal {
namespace {

bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<int64_t> ParseOffset(std::string_view s) {
  // Signs are refused before parsing, so "+5" and "-0" are no offsets, whatever ParseInt makes of
  // them.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto v = base::ParseInt(s);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view StripSha256(std::string_view s) {
  s = base::TrimSpace(s);
  if (base::HasPrefix(s, "sha256:")) s.remove_prefix(7);
  return s;
}

Lineage Refused(std::string reason) {
  Lineage out;
  out.Reason = std::move(reason);
  return out;
}

bool IsQuarantined(std::string_view word) {
  return base::EqualFold(base::TrimSpace(word), "quarantined");
}

}  // namespace

// Accepts "bytes:0:101", optionally followed by "prefix:" and a hash, and then by "tail:" and a
// hash. The tail is checked for shape but not kept. Start may exceed End here; verifiedLineage
// refuses that.
base::Result<ByteCheckpoint> parseByteCheckpoint(std::string_view text) {
  const std::vector<std::string_view> parts = base::Split(base::TrimSpace(text), ":");
  if (parts.size() != 3 && parts.size() != 5 && parts.size() != 7) {
    return base::Fail(base::NewError("checkpoint shape"));
  }
  if (parts.size() == 7 && (parts[5] != "tail" || !IsHex64(parts[6]))) {
    return base::Fail(base::NewError("checkpoint shape"));
  }
  if (parts[0] != "bytes") return base::Fail(base::NewError("checkpoint kind"));
  ByteCheckpoint cp;
  auto start = ParseOffset(parts[1]);
  if (!start) return base::Fail(base::NewError("checkpoint start"));
  auto end = ParseOffset(parts[2]);
  if (!end) return base::Fail(base::NewError("checkpoint end"));
  cp.Start = *start;
  cp.End = *end;
  if (parts.size() >= 5) {
    if (parts[3] != "prefix" || !IsHex64(parts[4])) {
      return base::Fail(base::NewError("checkpoint prefix"));
    }
    cp.Prefix = base::AsciiLower(parts[4]);
  }
  return cp;
}

bool durablyVerified(const sqlite::ArtifactUpload& row) {
  if (base::TrimSpace(row.RemoteArtifactID).empty() || base::TrimSpace(row.Checksum).empty()) {
    return false;
  }
  // A quarantined cloud copy may be unreadable or withheld: however its
  // verification went, it is no proof that the file can come back.
  if (IsQuarantined(row.State) || IsQuarantined(row.LastErrorCode)) return false;
  return row.State == "verified" || row.State == "processing" || row.State == "searchable";
}

bool sameChecksum(std::string_view a, std::string_view b) {
  a = StripSha256(a);
  b = StripSha256(b);
  // Testing one side is enough: two empty checksums must not count as equal, and an empty one
  // never equals a filled one.
  return !a.empty() && base::EqualFold(a, b);
}

Lineage verifiedLineage(const std::vector<sqlite::ArtifactUpload>& uploads,
                        const schema::Session& session, const LineageFile& file) {
  Lineage out;
  const std::string path = base::filepath::Clean(file.Path);
  std::vector<const sqlite::ArtifactUpload*> candidates;
  for (const sqlite::ArtifactUpload& row : uploads) {
    if (row.SessionID == session.ID && row.SourceType == session.SourceType &&
        base::filepath::Clean(row.SourcePath) == path &&
        row.SourceSessionID == session.SourceSessionID) {
      candidates.push_back(&row);
    }
  }
  if (candidates.empty()) {
    return Refused("backup_incomplete");
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto* a, const auto* b) { return a->Generation < b->Generation; });

  // The newest complete copy decides alone when there is one.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const sqlite::ArtifactUpload& row = **it;
    if (!base::EqualFold(row.Coverage, "complete")) continue;
    // A failure here does not fall back to an older complete copy or to segments, as those would
    // not vouch for the newest state.
    if (!durablyVerified(row)) return Refused("backup_not_verified");
    if (row.ByteLength != file.Size || !sameChecksum(row.Checksum, file.Checksum)) {
      return Refused("source_changed_after_backup");
    }
    out.ArtifactIDs = {row.RemoteArtifactID};
    out.LatestGeneration = row.Generation;
    return out;
  }

  std::vector<const sqlite::ArtifactUpload*> segments;
  for (const auto* row : candidates) {
    if (base::EqualFold(row->Coverage, "segment")) segments.push_back(row);
  }
  if (segments.empty()) {
    return Refused("backup_incomplete");
  }
  int64_t running_end = 0;
  // Zero stands for "no parent", so the first segment must name parent 0 and no segment may itself
  // have generation 0.
  uint64_t previous = 0;
  std::set<std::string> used;
  for (const auto* row : segments) {
    if (!durablyVerified(*row)) {
      return Refused("backup_not_verified");
    }
    // Sorting puts equal generations side by side, so they are caught here, as is one artifact
    // listed for two segments.
    if (row->Generation == 0 || row->Generation <= previous ||
        !used.insert(row->RemoteArtifactID).second) {
      return Refused("backup_lineage_invalid");
    }
    auto cp = parseByteCheckpoint(row->Checkpoint);
    // After [0, 101) of generation 1, the next segment must start at 101, neither 100 nor 102, and
    // name 1 as its parent.
    if (!cp || cp->Start != running_end || cp->Start >= cp->End ||
        row->ByteLength != cp->End - cp->Start || row->ParentGeneration != previous) {
      return Refused("backup_lineage_invalid");
    }
    out.ArtifactIDs.push_back(row->RemoteArtifactID);
    out.SegmentRanges.push_back(ByteRange{cp->Start, cp->End});
    out.SegmentChecksums.push_back(std::string(StripSha256(row->Checksum)));
    previous = row->Generation;
    // The prefix hash covers everything from byte 0 to End, so where End is the file's size it can
    // be compared with the hash of the whole file.
    if (cp->End == file.Size) {
      if (cp->Prefix.empty()) {
        return Refused("backup_lineage_invalid");
      }
      if (!base::EqualFold(cp->Prefix, file.Checksum)) {
        return Refused("source_changed_after_backup");
      }
    }
    running_end = cp->End;
  }
  // Catches a file that has outgrown its chain, 300 bytes against 251, and a chain that runs past
  // the file. An empty file also ends here, since segments cannot be empty; it needs a complete
  // copy.
  if (running_end != file.Size) {
    return Refused("source_changed_after_backup");
  }
  out.LatestGeneration = previous;
  return out;
}

}  // namespace strovia::storageopt::internal
