// Which configured source root holds a file, judged on the paths that
// symbolic links lead to, so that a link cannot carry a file in or out of a
// root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/capture/source_config.h"

namespace strovia::storageopt::internal {

// The path made absolute with every symbolic link resolved; the path must
// exist.
base::Result<std::string> resolvePath(std::string_view path);

// The configured root of `source_type` (exact word) that holds `path` once
// both are resolved; among several, the one whose absolute root text is
// longest (the first among equals). The root comes back absolute and cleaned,
// its links not resolved. Sources with a blank root hold nothing.
std::optional<std::string> sourceRootFor(std::string_view path, std::string_view source_type,
                                         const std::vector<capture::SourceConfig>& sources);

// Whether `root` (made absolute and cleaned) is the absolute root of a
// configured source of `source_type`, and both resolve to the same directory.
bool sourceRootConfigured(std::string_view root, std::string_view source_type,
                          const std::vector<capture::SourceConfig>& sources);

}  // namespace strovia::storageopt::internal
