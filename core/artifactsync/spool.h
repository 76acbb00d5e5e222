// The upload spool: the directory "artifact-spool" in the data directory
// (mode 0700) where source-native projections are written once, hashed while
// they are written, and uploaded from. A spool file is named after its job:
// "<job id>.tmp" while it is written, "<job id>.bin" once complete (mode
// 0600). Only ".bin" files count towards the spool's budget, and a ".bin"
// file appears only complete and flushed (it is renamed into place).
//
//   spoolLimits limits{.limit = 512 << 20, .min_free = 128 << 20};
//   spoolFile f = TRY(createSpool(data_dir, job.ID, limits, [&](byteSink& out) {
//     return writeBytes(out, snapshot);
//   }));
//
// Failures are plannerErrors with the codes "spool_unavailable",
// "disk_pressure" (unwrapping to errDiskPressure) and, for the clean-up,
// "spool_cleanup_failed", all retryable; a projection writer's own failure
// comes back unchanged. Nothing here is thread-safe; two drains of one data
// directory (the daemon and a restore's backfill, say) keep out of each
// other's way through lockSpool, which every drain holds while it writes,
// reads or cleans the spool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/lock.h"
#include "core/base/sha256.h"

namespace strovia::artifactsync::internal {

inline constexpr int64_t kDefaultSpoolLimitBytes = 536870912;  // 512 MiB
inline constexpr std::string_view kSpoolFileExt = ".bin";
inline constexpr std::string_view kSpoolTempExt = ".tmp";

// Where a projection writer puts its bytes.
class byteSink {
 public:
  virtual ~byteSink() = default;
  // All of `bytes` or nothing; an error ends the projection.
  virtual base::Status Write(std::string_view bytes) = 0;
};

// Writes one projection into the sink.
using projectionWriter = std::function<base::Status(byteSink& sink)>;

// The bytes available to the user on the file system of a directory;
// nullopt when that cannot be told. Injected so that tests can fix it.
using freeSpaceFn = std::function<std::optional<int64_t>(std::string_view path)>;

// statvfs: available blocks times the fragment size.
std::optional<int64_t> availableDiskBytes(std::string_view path);

struct spoolLimits {
  int64_t limit = 0;         // bytes of all ".bin" files together; <= 0: 512 MiB
  int64_t min_free = 0;      // free space to leave on the file system; <= 0: no test
  freeSpaceFn free_space{};  // absent: availableDiskBytes
};

// The sink of a spool file: every write goes to the file and to a SHA-256
// together. A write that would take the count beyond `limit` (when the
// limit is above 0) is refused with errDiskPressure and writes nothing.
class hashingWriter final : public byteSink {
 public:
  hashingWriter(int fd, std::string path, int64_t limit)
      : fd_(fd), path_(std::move(path)), limit_(limit) {}
  base::Status Write(std::string_view bytes) override;
  int64_t count() const { return count_; }
  std::string hex() const;

 private:
  int fd_;
  std::string path_;
  int64_t limit_;
  int64_t count_ = 0;
  base::Sha256Hasher hash_;
};

base::Status writeBytes(byteSink& sink, std::string_view bytes);

// The sizes of the ".bin" entries of the directory; 0 when it is missing.
base::Result<int64_t> spoolUsage(std::string_view dir);

// Usage plus `extra` must not exceed the limit, and the free space must be
// at least the minimum (a failed free-space query skips that test).
base::Status ensureSpoolBudget(std::string_view dir, const spoolLimits& limits, int64_t extra);

struct spoolFile {
  std::string path;  // the ".bin" file
  int64_t bytes = 0;
  std::string checksum;  // lower-case hex SHA-256 of the bytes
};

// Writes the projection of job `job_id` into the spool of `data_dir`: the
// directory is made, the budget checked, "<job>.tmp" created exclusively
// (a leftover one removed first), the writer run with the room left in the
// budget as its limit, the budget checked again, the file flushed and
// renamed onto "<job>.bin" (replacing an older one). The ".tmp" file never
// survives a failure.
base::Result<spoolFile> createSpool(std::string_view data_dir, std::string_view job_id,
                                    const spoolLimits& limits, const projectionWriter& writer);

// An exclusive lock on the spool directory of `data_dir` (made first, mode
// 0700), taken without waiting. While one drain holds it, another's attempt
// fails with an error that unwraps to base::ErrLocked; other failures are
// the directory's. The lock goes with the returned object.
base::Result<base::FileLock> lockSpool(std::string_view data_dir);

}  // namespace strovia::artifactsync::internal
