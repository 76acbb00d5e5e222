/*
 * Reads a whole file into a string through POSIX open, read and close, turning errno failures into
 * errors that carry the path.
 */
#include "core/parsers/internal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace strovia::parsers::internal {

base::Result<std::string> ReadFile(std::string_view path) {
  std::string path_z(path);
  int fd = ::open(path_z.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  std::string data;
  struct stat st;
  // Just a hint: the loop reads to end of file, whatever size fstat gives.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      base::Error err = base::ErrnoError("read", path, errno);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace strovia::parsers::internal
