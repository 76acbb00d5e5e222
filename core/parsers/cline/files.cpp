#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/parsers/cline/internal.h"
#include "core/parsers/internal_path.h"

namespace strovia::parsers::cline::internal {
namespace {

// Reads an open descriptor to its end and closes it.
base::Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::ErrnoError("read", path, errno);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string_view baseName(std::string_view path) { return parsers::internal::PathBase(path); }

std::string dirName(std::string_view path) { return parsers::internal::PathDir(path); }

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  return readAll(fd, path);
}

base::Result<std::string> readRegularFile(const std::string& path) {
  // O_NOFOLLOW refuses a link in the last element; the check on the open
  // descriptor leaves no gap for a swap between examining and reading.
  // O_NONBLOCK keeps a FIFO from stalling the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(base::NewError("not a regular file"));
    return base::Fail(base::ErrnoError("open", path, errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    base::Error err = base::ErrnoError("stat", path, errno);
    ::close(fd);
    return base::Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::NewError("not a regular file"));
  }
  return readAll(fd, path);
}

}  // namespace strovia::parsers::cline::internal
