/*
 * Compares a stat of machine.json with the stamp of the last successful read and loads the file
 * only when they differ.
 */
#include "core/machine/watch.h"

#include <sys/stat.h>

namespace strovia::machine {

Watch::Watch(std::string_view data_dir, std::string id)
    : path_(Path(data_dir)), id_(std::move(id)) {}

std::optional<Identity> Watch::Changed() {
  struct ::stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  // Taken before the load, so a write in between leaves an older stamp and causes another read.
  const stamp now{.dev = st.st_dev,
                  .ino = st.st_ino,
                  .size = static_cast<int64_t>(st.st_size),
                  .mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                  .ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
  if (seen_ == now) return std::nullopt;
  auto identity = Load(path_);
  if (!identity) return std::nullopt;
  // Set only after a good load, so a failed one is retried.
  seen_ = now;
  if (identity->ID == id_) return std::nullopt;
  id_ = identity->ID;
  return std::move(*identity);
}

}  // namespace strovia::machine
