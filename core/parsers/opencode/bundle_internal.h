// The failure bundle's steps, open to the package's tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::parsers::opencode::internal {

// How long VACUUM INTO may take to copy a live database.
inline constexpr std::chrono::milliseconds kFailureSnapshotLimit{30000};

// BuildFailureBundle with another time limit for the copy.
base::Result<std::string> buildFailureBundle(std::string_view database_path,
                                             std::chrono::milliseconds limit);

// The read-only data-source name of the copy's source, waiting 5000 ms for
// locks and, unlike the walk's, without query-only mode:
//   file:///data/a%20b.db?_pragma=busy_timeout%285000%29&mode=ro
std::string failureSnapshotDSN(std::string_view absolute_path);

// The bytes of a compacted copy of the database, made with VACUUM INTO in a
// temporary directory that is removed before this returns.
base::Result<std::string> sqliteSnapshot(const std::string& absolute_path,
                                         std::chrono::milliseconds limit);

// Creates `path` exclusively (mode 0600) and writes the bytes; failures read
// "materialize opencode failure bundle: ...".
base::Status writeBundleFile(const std::string& path, std::string_view bytes);

}  // namespace strovia::parsers::opencode::internal
