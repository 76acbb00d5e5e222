/*
 * Names the spool directory and confines deletion to files below it, comparing cleaned paths as
 * text.
 */
#include "core/artifactsync/spool_path.h"

#include "core/base/files.h"
#include "core/base/path.h"

namespace strovia::artifactsync::internal {

namespace fp = base::filepath;

std::string spoolDirectory(std::string_view data_dir) {
  return fp::Join(data_dir, "artifact-spool");
}

base::Status removeSpoolPath(std::string_view data_dir, std::string_view path) {
  const std::string dir = fp::Clean(spoolDirectory(data_dir));
  const std::string file = fp::Clean(path);
  // The added slash keeps out siblings such as "artifact-spool-old", which share the prefix;
  // cleaning has already resolved any "..".
  if (file == dir || !file.starts_with(dir + "/")) {
    return base::Fail(base::NewError("spool_path_out_of_scope"));
  }
  auto removed = base::Remove(file);
  if (!removed && !base::Is(removed.error(), base::ErrNotExist)) return removed;
  return base::Ok();
}

}  // namespace strovia::artifactsync::internal
