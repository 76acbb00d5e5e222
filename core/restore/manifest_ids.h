// The ids a restore manifest names, checked against the archive's own rules
// before anything of an entry is downloaded or written. A manifest comes
// from the cloud, and its ids become archive keys (a session id), parts of
// the names of files (a task directory) and parts of request paths (a
// session's snapshot): an id that could leave its place is refused there.
//
// The rules:
//   - artifact, machine and source ids: 1 to 256 bytes of valid UTF-8, no
//     control character, no "/" or "\", not "." or "..";
//   - a session id or a source session id: 1 to 1024 bytes of valid UTF-8
//     without a control character or "\", none of whose elements (between
//     "/") is empty, "." or ".." (a sub-agent's session is
//     "claude_code:<session>/agent-<id>").
// Empty session, source session and machine ids are allowed: the manifest
// leaves them out when it has none.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/restore/records.h"

namespace strovia::restore {

// The code of an entry refused by these rules.
inline constexpr const char* kCodeManifestIDInvalid = "manifest_id_invalid";

// The source-backed artifacts of one manifest, checked in the order they
// are worked. An artifact version (its id and generation) is one file and
// one staging row: a manifest that lists it twice, whatever else differs,
// names two things by one id, and only the first is kept.
class ManifestIDCheck {
 public:
  // The note for an artifact that breaks the rules or names a version an
  // earlier artifact took (an item with the code "manifest_id_invalid"),
  // or nothing when it passes. The item shows the ids as safe text: a
  // printable one as it is, any other quoted with escapes and cut to 256
  // bytes.
  std::optional<ItemError> Check(const Artifact& artifact);

 private:
  std::set<std::pair<std::string, uint64_t>> seen_;
};

// Whether a legacy session's ids pass the rules (its session id is
// required).
bool validLegacySessionIDs(const LegacySession& session);

}  // namespace strovia::restore
