/*
 * Tests manifest ids with two predicates, one for ids that must be a single name and one for ids
 * made of elements between "/". Check applies them to an artifact and validLegacySessionIDs to a
 * legacy session. Only Check keeps state, the versions it has accepted so far, so its answer
 * depends on the order of calls. What it refuses is described with ids passed through NoteText.
 */
#include "core/restore/manifest_ids.h"

#include "core/base/text.h"

namespace strovia::restore {

namespace {

constexpr size_t kMaxCloudID = 256;
constexpr size_t kMaxSessionID = 1024;

bool HasControl(std::string_view s) {
  // Read as unsigned, so the bytes of a multi-byte UTF-8 character are not negative and do not
  // fall below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool ValidCloudID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxCloudID && base::ValidUTF8(id) && !HasControl(id) &&
         id.find_first_of("/\\") == std::string_view::npos && id != "." && id != "..";
}

// A path-like id, as a session id is ("claude_code:<session>/agent-<id>"):
// its elements between "/" are never empty, "." or "..".
bool ValidPathLikeID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionID || !base::ValidUTF8(id) || HasControl(id) ||
      id.find('\\') != std::string_view::npos)
    return false;
  size_t start = 0;
  for (;;) {
    // For "a/" the first round takes "a", the second starts at 2 and finds an empty element, so a
    // trailing slash is refused like a leading or doubled one.
    const size_t end = id.find('/', start);
    const std::string_view element =
        id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string NoteText(std::string_view id) {
  // Non-ASCII text is quoted even when it is valid UTF-8. The cut comes before the quoting, so
  // escapes can make the result longer than 256 bytes.
  if (id.size() <= kMaxCloudID && !HasControl(id)) {
    bool ascii = true;
    for (unsigned char c : id) ascii = ascii && c < 0x80;
    if (ascii) return std::string(id);
  }
  return base::Quote(id.substr(0, kMaxCloudID));
}

}  // namespace

std::optional<ItemError> ManifestIDCheck::Check(const Artifact& a) {
  // The insertion into seen_ stands last: the && chain stops at the first broken rule, so a
  // refused artifact does not claim its version.
  const bool valid = ValidCloudID(a.ArtifactID) && ValidCloudID(a.SourceID) &&
                     (a.MachineID.empty() || ValidCloudID(a.MachineID)) &&
                     (a.SessionID.empty() || ValidPathLikeID(a.SessionID)) &&
                     (a.SourceSessionID.empty() || ValidPathLikeID(a.SourceSessionID)) &&
                     seen_.emplace(a.ArtifactID, a.Generation).second;
  if (valid) return std::nullopt;
  return ItemError{NoteText(a.ArtifactID), NoteText(a.SessionID), kCodeManifestIDInvalid};
}

bool validLegacySessionIDs(const LegacySession& s) {
  return ValidPathLikeID(s.SessionID) && (s.MachineID.empty() || ValidCloudID(s.MachineID)) &&
         (s.SourceSessionID.empty() || ValidPathLikeID(s.SourceSessionID));
}

}  // namespace strovia::restore
