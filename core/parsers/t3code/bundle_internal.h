// The pieces of the T3 Code failure bundle that tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/parsers/temp_dir.h"

namespace strovia::parsers::t3code::internal {

// The bundle's scratch directory.
using PrivateTempDir = parsers::ScopedTempDir;

// The walk's read-only connection string without the query-only setting:
//   file:///data/state.sqlite?_pragma=busy_timeout%285000%29&mode=ro
std::string failureSnapshotDSN(std::string_view absolute_path);

// Creates `path` exclusively, write-only, mode 0600, and writes `data`.
base::Status writeBundleFile(const std::string& path, std::string_view data);

// The bytes of a consistent copy of the database, taken with VACUUM INTO in a
// private temporary directory that is gone when this returns. The copy must
// be done within `timeout`.
base::Result<std::string> sqliteSnapshot(const std::string& absolute_path, base::Duration timeout);

}  // namespace strovia::parsers::t3code::internal
