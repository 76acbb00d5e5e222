/*
 * Records that an archive deletion is under way and refuses use of the archive while a trace of
 * one remains. requireArchiveDeletionComplete resolves the path as typed and gives the resolved
 * form to both lookups, the tombstone first and then the quarantine. Both lookups report absence
 * as an empty string, which keeps it apart from a failure to look. Nothing is cached: each call
 * reads the file system again.
 */
#include "cli/internal/lifecycle/deletion.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cli/internal/clibase/datadir.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::lifecycle {

namespace fp = base::filepath;

namespace {

base::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may set errno itself.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::ErrnoError("readdirent", dir, err));
  // readdir promises no order; sorting makes the first match the same on each call.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::string> readArchiveDeletionPending(std::string_view resolved_data_dir) {
  const std::string tombstone =
      std::string(resolved_data_dir) + std::string(kDeletionPendingSuffix);
  // Lstat does not follow a link, so a link to a regular file is refused below too.
  auto info = base::Lstat(tombstone);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return std::string();
    return base::Fail(info.error());
  }
  if (!info->IsRegular()) {
    return base::Fail(
        base::Errorf("archive deletion tombstone is not a regular file: {}", tombstone));
  }
  const std::string content = TRY(base::ReadFile(tombstone));
  const std::string_view trimmed = base::TrimSpace(content);
  // A blank tombstone still means a deletion is pending; returning its empty content would read as
  // "none".
  return trimmed.empty() ? tombstone : std::string(trimmed);
}

base::Status writeArchiveDeletionPending(std::string_view tombstone_path,
                                         std::string_view quarantine_path) {
  const std::string path(tombstone_path);
  // O_EXCL makes the existence check and the creation one step. A loser returns before the cleanup
  // below, so it cannot remove the winner's tombstone.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFileMode);
  if (fd < 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("open", path, errno),
                                  "create archive deletion tombstone {}", path));
  }
  base::UniqueFd owned(fd);
  auto write = [&]() -> base::Status {
    TRY(base::WriteAll(owned.get(), std::string(quarantine_path) + "\n", path));
    TRY(base::SyncFd(owned.get(), path));
    // Release gives up ownership first, so a failed close is not followed by a second one on the
    // same number.
    if (::close(owned.Release()) != 0) return base::Fail(base::ErrnoError("close", path, errno));
    // The tombstone's name must survive a crash as well as its content.
    return base::SyncDir(fp::Dir(path));
  };
  if (auto st = write(); !st) {
    owned.Reset();
    (void)base::Remove(path);  // the write error is the one to report
    return st;
  }
  return base::Ok();
}

base::Result<std::string> findArchiveDeletionQuarantine(std::string_view resolved_data_dir) {
  const std::string parent = fp::Dir(resolved_data_dir);
  auto names = ListNames(parent);
  if (!names) {
    if (base::Is(names.error(), base::ErrNotExist)) return std::string();
    return base::Fail(names.error());
  }
  // For "/srv/data" the prefix is "data.deleting-", looked for in "/srv".
  const std::string prefix = fp::Base(resolved_data_dir) + std::string(kDeletingInfix);
  for (const auto& name : *names) {
    if (name.starts_with(prefix)) return fp::Join(parent, name);
  }
  return std::string();
}

base::Status requireArchiveDeletionComplete(std::string_view data_dir) {
  const std::string resolved = TRY(clibase::resolveServicePath(data_dir));
  const std::string pending = TRY(readArchiveDeletionPending(resolved));
  if (!pending.empty()) {
    return base::Fail(base::Errorf("archive deletion requires recovery at {}", pending));
  }
  const std::string quarantine = TRY(findArchiveDeletionQuarantine(resolved));
  if (!quarantine.empty()) {
    return base::Fail(base::Errorf("archive deletion requires recovery at {}", quarantine));
  }
  return base::Ok();
}

}  // namespace strovia::lifecycle
