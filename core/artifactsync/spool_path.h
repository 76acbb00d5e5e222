// The upload spool's directory and the one way a spool file is removed.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::artifactsync::internal {

// "artifact-spool" in the data directory.
std::string spoolDirectory(std::string_view data_dir);

// Removes the file at `path` only when it lies strictly inside the spool
// directory of `data_dir` (both cleaned lexically); anything else, the
// directory itself included, is refused with "spool_path_out_of_scope" and
// left alone, so a damaged SpoolPath can never delete another file. A file
// that is already gone is no error.
base::Status removeSpoolPath(std::string_view data_dir, std::string_view path);

}  // namespace strovia::artifactsync::internal
