/*
 * Reads a fixed byte range of a file piece by piece: Open checks the range and opens the file,
 * Read continues at offset_ + done_, and Rewind resets done_ so the range can be read again.
 */
#include "core/base/http/body.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace strovia::http {

base::Result<FileRangeSource> FileRangeSource::Open(std::string_view path, int64_t offset,
                                                    int64_t length) {
  std::string p(path);
  if (offset < 0 || length < 0)
    return base::Fail(base::Errorf("invalid file range {}+{} of {}", offset, length, p));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", p, errno));
  return FileRangeSource(base::UniqueFd(fd), std::move(p), offset, length);
}

base::Result<size_t> FileRangeSource::Read(std::span<char> buf) {
  size_t want =
      static_cast<size_t>(std::min<int64_t>(length_ - done_, static_cast<int64_t>(buf.size())));
  // Zero means the range is used up or the buffer is empty.
  if (want == 0) return size_t{0};
  for (;;) {
    // Positioned reads ignore the descriptor's own offset, so Rewind needs no seek.
    ssize_t n = ::pread(fd_.get(), buf.data(), want, static_cast<off_t>(offset_ + done_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", path_, errno));
    // An error, because returning 0 would look like a complete range.
    if (n == 0)
      return base::Fail(
          base::Errorf("read {}: file ends {} bytes into a range of {}", path_, done_, length_));
    done_ += n;
    return static_cast<size_t>(n);
  }
}

base::Status FileRangeSource::Rewind() {
  done_ = 0;
  return base::Ok();
}

}  // namespace strovia::http
