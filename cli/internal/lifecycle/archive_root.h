// Archive-root ownership: the marker file that says a data directory is a
// Strovia archive, the install-time check that the installer adopts only an
// archive, an empty directory or the default location, and private
// directories (real directories, mode 0700) for the data and log
// directories. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace strovia::lifecycle {

inline constexpr std::string_view kArchiveRootMarkerName = ".strovia-archive-root";
inline constexpr std::string_view kArchiveRootMarkerContent = "strovia-local-archive-v1\n";

// Creates the directory with missing parents (0700), then requires a real
// directory ("<path> must be a real directory") and sets its mode to 0700.
base::Status ensurePrivateDirectory(std::string_view path);

// Both paths made absolute and cleaned, compared byte for byte; false when
// either cannot be made absolute.
bool samePath(std::string_view a, std::string_view b);

// Writes the marker (0600) when absent; an existing valid marker gets mode
// 0600. Never overwrites: "existing marker is not a regular file",
// "existing marker has unexpected contents".
base::Status ensureArchiveRootMarker(std::string_view data_dir);

// A regular file (not a link) holding exactly the marker bytes.
bool validArchiveRootMarker(std::string_view dir);

// "strovia.db" in the directory is a regular file (not a link).
bool regularArchiveDatabase(std::string_view dir);

// Whether an installer may adopt the data directory: refuses a pending or
// interrupted deletion ("archive deletion requires recovery at <path>;
// resolve it before reinstalling"); accepts ".strovia" in $HOME outright;
// refuses symbolic links in the path; accepts a missing path, a directory
// with a marker or a regular strovia.db, and an empty directory; refuses
// anything else ("custom data directory must be a real directory",
// "refuse non-empty custom data directory without .strovia-archive-root or
// strovia.db").
base::Status validateArchiveRootForInstall(std::string_view data_dir);

}  // namespace strovia::lifecycle
