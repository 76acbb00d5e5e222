// Deleting the local archive without ever removing anything but the
// validated archive directory: the target is validated (ownership and
// identity), re-validated, recorded in a durable tombstone, moved aside by
// one rename into a quarantine sibling, re-identified there, and only then
// removed through directory descriptors (anchored_remove.h). An interruption
// leaves the tombstone or the quarantine behind, and every command that
// opens the archive refuses until the user resolves it.
//
// The caller holds the exclusive archive lock; the rename, the removals and
// $HOME go through ServiceOps.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::lifecycle {

// What validation found, and what every later step must find again.
struct ArchiveDeleteTarget {
  std::string Path;                 // cleaned
  std::optional<struct stat> Info;  // lstat of the directory; none when nothing exists there
  bool DefaultArchive = false;      // ".strovia" directly in $HOME
};

// Refuses "/" and "." ("unsafe data directory %q"), the home directory, a
// path through a symbolic link, a link, a non-directory, and a directory
// that is neither the default archive nor holds a valid marker or a regular
// strovia.db ("directory has no Strovia archive marker or regular
// strovia.db"). A path where nothing exists is a valid target.
base::Result<ArchiveDeleteTarget> validateArchiveDeleteTarget(std::string_view path);

// True when the base name is ".strovia" and its parent (links followed) is
// the home directory (`home` from a stat that followed links).
base::Result<bool> archivePathHasHomeParent(std::string_view path, const struct stat& home);

// The default archive, or a valid marker or regular strovia.db inside
// `check_path`.
base::Status authorizeArchiveDeleteTarget(const ArchiveDeleteTarget& target,
                                          std::string_view check_path);

// `check_path` (the data directory or the quarantine) still holds the
// validated directory: same device and inode, no link, still authorised.
base::Status revalidateArchiveDeleteTarget(const ArchiveDeleteTarget& target,
                                           std::string_view check_path);

// The deletion itself: tombstone, quarantine rename, re-identification,
// anchored removal, tombstone removal. A target with nothing at its path
// succeeds without writing anything.
base::Status removeArchiveToQuarantine(const ArchiveDeleteTarget& target);

}  // namespace strovia::lifecycle
