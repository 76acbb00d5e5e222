// The directories a pull writes its copy in, and the sweep of those that a
// pull which never finished (killed, say) left behind. A running pull holds
// its directory's lock from the moment it is made until it is gone, so the
// sweep tells a live pull from a dead one by that lock alone, never by age.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/base/path.h"
#include "core/copies/copies.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {

namespace {

constexpr std::string_view kPullDirPrefix = ".pull-";

base::Result<base::UniqueFd> OpenDir(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  return fd;
}

struct DirID {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<DirID> IDOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirID{st.st_dev, st.st_ino};
}

// Whether `path` still names the directory `id`: a sweep that won the race
// for a fresh directory has removed it.
bool StillThere(const std::optional<DirID>& id, const std::string& path) {
  struct stat named;
  if (!id || ::lstat(path.c_str(), &named) != 0) return false;
  return id->dev == named.st_dev && id->ino == named.st_ino;
}

}  // namespace

namespace internal {

base::Result<PullDir> MakePullDir(std::string_view parent) {
  base::Error last = base::NewError("make pull directory");
  // A sweep may lock and remove a directory in the instant between its
  // making and its lock; a few fresh names get past any such sweep.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string path = TRY(base::MkdirTemp(parent, kPullDirPrefix));
    auto fd = OpenDir(path);
    if (!fd) {
      last = fd.error();
      continue;
    }
    const std::optional<DirID> id = IDOf(fd->get());
    auto lock = base::FileLock::TryLockOpen(std::move(*fd), path, base::FileLock::Mode::kExclusive);
    if (!lock) {
      last = lock.error();
      if (!base::Is(lock.error(), base::ErrLocked)) return base::Fail(last);
      continue;
    }
    if (StillThere(id, path)) return PullDir{path, std::move(*lock)};
    last = base::NewError("pull directory " + path + " was removed while it was made");
  }
  return base::Fail(last);
}

}  // namespace internal

base::Result<int> SweepAbandonedPulls(std::string_view data_dir) {
  const std::string dir = copies::RestoredCopiesDir(data_dir);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return base::Fail(base::ErrnoError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name.starts_with(kPullDirPrefix)) names.emplace_back(name);
  }
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = base::filepath::Join(dir, name);
    auto fd = OpenDir(path);
    if (!fd) continue;  // gone already, or not a directory a pull made
    const std::optional<DirID> id = IDOf(fd->get());
    auto lock = base::FileLock::TryLockOpen(std::move(*fd), path, base::FileLock::Mode::kExclusive);
    if (!lock) {
      if (base::Is(lock.error(), base::ErrLocked)) continue;  // a pull that runs
      return base::Fail(lock.error());
    }
    // Another sweep may have removed it, and a new pull made one by the
    // same name, between the listing and the lock.
    if (!StillThere(id, path)) continue;
    TRY(base::RemoveAll(path));
    ++removed;
  }
  return removed;
}

}  // namespace strovia::syncrestore
