/*
 * Turns a projection into a finished spool file without exceeding a disk budget. createSpool
 * measures the finished files, gives the projection writer a hashingWriter limited to the room
 * that is left, and renames the temporary file only after a second budget check and a flush. Size
 * and checksum are gathered during the writing, so the file is not read again. createSpool does
 * not take the lock of lockSpool itself; the caller must hold it, since two writers that measure
 * the same usage would both count on the same room.
 */
#include "core/artifactsync/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/spool_path.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::artifactsync::internal {

namespace fp = base::filepath;

namespace {

base::Error unavailable(const base::Error& cause) {
  return newPlannerError("spool_unavailable", true, cause);
}
base::Error diskPressure() { return newPlannerError("disk_pressure", true, errDiskPressure); }

int64_t limitOf(const spoolLimits& limits) {
  return limits.limit > 0 ? limits.limit : kDefaultSpoolLimitBytes;
}

// A job id names one file directly in the spool directory.
bool plainName(std::string_view id) {
  // A slash could lead out of the directory once the id is joined to it, and a NUL byte would cut
  // the path short, extension included, when it is passed on as a C string.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<int64_t> availableDiskBytes(std::string_view path) {
  struct statvfs st;
  const std::string p(path);
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for privileged users. Both factors are widened first,
  // so that the product is computed in 64 bits.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

base::Status hashingWriter::Write(std::string_view bytes) {
  const int64_t n = static_cast<int64_t>(bytes.size());
  // Tested before anything is written: with a limit of 50 a single write of 51 bytes is refused
  // whole, while 50 bytes pass.
  if (limit_ > 0 && count_ + n > limit_) return base::Fail(errDiskPressure);
  // Hash and count advance only after the write succeeded. A failed write may leave part of its
  // bytes in the file, which createSpool then deletes.
  TRY(base::WriteAll(fd_, bytes, path_));
  hash_.Write(bytes);
  count_ += n;
  return base::Ok();
}

std::string hashingWriter::hex() const { return base::HexEncode(hash_.Sum()); }

base::Status writeBytes(byteSink& sink, std::string_view bytes) {
  // The sink sees the bytes in blocks, as a streamed projection gives them.
  constexpr size_t kBlock = 131072;
  // 300,000 bytes go out as 131,072, 131,072 and 37,856. Empty input never calls the sink and
  // succeeds.
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kBlock);
    TRY(sink.Write(bytes.substr(0, n)));
    bytes.remove_prefix(n);
  }
  return base::Ok();
}

base::Result<int64_t> spoolUsage(std::string_view dir) {
  const std::string d(dir);
  DIR* listing = ::opendir(d.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return int64_t{0};
    return base::Fail(base::ErrnoError("open", dir, errno));
  }
  int64_t total = 0;
  while (struct dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(kSpoolFileExt)) continue;
    struct stat st;
    // Links are not followed, so a symbolic link named ".bin" is no regular file and adds nothing
    // to the total.
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      // Saved first because closedir may overwrite errno.
      const int err = errno;
      ::closedir(listing);
      return base::Fail(base::ErrnoError("stat", fp::Join(dir, name), err));
    }
    if (S_ISREG(st.st_mode)) total += st.st_size;
  }
  ::closedir(listing);
  return total;
}

base::Status ensureSpoolBudget(std::string_view dir, const spoolLimits& limits, int64_t extra) {
  auto usage = spoolUsage(dir);
  if (!usage) return base::Fail(unavailable(usage.error()));
  // Reaching the limit exactly is allowed: 100 bytes in use plus 50 extra pass a limit of 150.
  if (*usage + extra > limitOf(limits)) return base::Fail(diskPressure());
  if (limits.min_free > 0) {
    auto free_bytes = limits.free_space ? limits.free_space(dir) : availableDiskBytes(dir);
    if (free_bytes && *free_bytes < limits.min_free) return base::Fail(diskPressure());
  }
  return base::Ok();
}

base::Result<spoolFile> createSpool(std::string_view data_dir, std::string_view job_id,
                                    const spoolLimits& limits, const projectionWriter& writer) {
  const std::string dir = spoolDirectory(data_dir);
  if (!plainName(job_id)) {
    return base::Fail(
        unavailable(base::Errorf("job id {} does not name a spool file", base::Quote(job_id))));
  }
  if (auto made = base::MkdirAll(dir, base::kPrivateDirMode); !made)
    return base::Fail(unavailable(made.error()));
  // MkdirAll need not change a directory that already exists, so the mode is set again on each
  // call.
  if (::chmod(dir.c_str(), base::kPrivateDirMode) != 0) {
    return base::Fail(unavailable(base::ErrnoError("chmod", dir, errno)));
  }
  TRY(ensureSpoolBudget(dir, limits, 0));
  auto usage = spoolUsage(dir);
  if (!usage) return base::Fail(unavailable(usage.error()));
  const int64_t room = limitOf(limits) - *usage;
  // A full spool passes the check above, because usage equal to the limit is allowed there. It
  // must stop here, since hashingWriter takes a limit of 0 as no limit at all.
  if (room < 1) return base::Fail(diskPressure());

  const std::string tmp = fp::Join(dir, std::string(job_id) + std::string(kSpoolTempExt));
  const std::string bin = fp::Join(dir, std::string(job_id) + std::string(kSpoolFileExt));
  // A leftover file would make the exclusive open below fail on every retry of this job.
  if (auto gone = base::Remove(tmp); !gone && !base::Is(gone.error(), base::ErrNotExist)) {
    return base::Fail(unavailable(gone.error()));
  }
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   base::kPrivateFileMode);
  if (raw < 0) return base::Fail(unavailable(base::ErrnoError("open", tmp, errno)));
  base::UniqueFd fd(raw);

  hashingWriter out(fd.get(), tmp, room);
  base::Status wrote = writer(out);
  // The ".tmp" file is not part of the usage, so its size is passed as `extra`. An older ".bin" of
  // the same job still counts, so replacing a file needs room for both. The free space is measured
  // again too, now with the new bytes on disk.
  if (wrote) wrote = ensureSpoolBudget(dir, limits, out.count());
  // Flushed before the rename, so that the final name cannot survive a crash while pointing at
  // bytes that never reached the disk.
  if (wrote) wrote = base::SyncFd(fd.get(), tmp);
  // Release() keeps UniqueFd from closing the descriptor a second time. A close error is reported
  // only when nothing failed earlier.
  const int closed = ::close(fd.Release());
  if (wrote && closed != 0) wrote = base::Fail(base::ErrnoError("close", tmp, errno));
  if (!wrote) {
    (void)::unlink(tmp.c_str());  // the failure being returned says more
    return base::Fail(wrote.error());
  }
  if (::chmod(tmp.c_str(), base::kPrivateFileMode) != 0 ||
      ::rename(tmp.c_str(), bin.c_str()) != 0) {
    // Built before unlink, which may change errno.
    const base::Error err = base::ErrnoError("rename", tmp, errno);
    (void)::unlink(tmp.c_str());
    return base::Fail(unavailable(err));
  }
  return spoolFile{.path = bin, .bytes = out.count(), .checksum = out.hex()};
}

base::Result<base::FileLock> lockSpool(std::string_view data_dir) {
  const std::string dir = spoolDirectory(data_dir);
  TRY(base::MkdirAll(dir, base::kPrivateDirMode));
  // The directory itself is opened for the lock, so no lock file shows up among the spool entries.
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::ErrnoError("open", dir, errno));
  return base::FileLock::TryLockOpen(base::UniqueFd(raw), dir, base::FileLock::Mode::kExclusive);
}

}  // namespace strovia::artifactsync::internal
