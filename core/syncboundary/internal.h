// Pieces of the sync boundary shared by its operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/cloudsync/state.h"
#include "core/syncboundary/syncboundary.h"

namespace strovia::syncboundary::internal {

// Trimmed, blank entries and duplicates dropped, sorted by bytes.
std::vector<std::string> NormalizeList(const std::vector<std::string>& values);

// The requested ids normalised; each must be a reviewed session, else
// "unknown session %q in sync boundary" naming the first, in sorted order,
// that is not. An empty request is allowed.
base::Result<std::vector<std::string>> SelectSessionExclusions(
    const std::vector<ReviewSession>& reviewed, const std::vector<std::string>& requested);

// The ids a contextual exclusion change applies to: one project's reviewed
// sessions (in review order) or the chosen chats (normalised).
base::Result<std::vector<std::string>> ExclusionTargets(std::string_view project_key,
                                                        const std::vector<std::string>& chat_ids,
                                                        const Review& review);

// The stored cloud-sync state, created disabled when it was never recorded;
// the migration word tells whether consent.json was already there.
base::Result<cloudsync::State> EnsureDisabledState(std::string_view data_dir,
                                                   const base::Clock& clock);

// "project:" and the trimmed, lower-cased name; "unassigned" when blank.
std::string NormalizedProjectKey(std::string_view name);
// The first segment of the path, split on "/", that is not blank after
// trimming (returned trimmed); empty when there is none.
std::string FirstPathPart(std::string_view path);
// The segments of the path, split on "/", that are not blank after trimming
// (returned trimmed).
std::vector<std::string> NonEmptyPathParts(std::string_view path);

}  // namespace strovia::syncboundary::internal
