#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/files.h"
#include "core/parsers/cline/internal.h"
#include "core/parsers/path.h"

namespace strovia::parsers::cline::internal {

std::string_view baseName(std::string_view path) { return parsers::PathBase(path); }

std::string dirName(std::string_view path) { return parsers::PathDir(path); }

base::Result<std::string> readFile(const std::string& path) { return base::ReadFile(path); }

base::Result<std::string> readRegularFile(const std::string& path) {
  // O_NOFOLLOW refuses a link in the last element; the check on the open
  // descriptor leaves no gap for a swap between examining and reading.
  // O_NONBLOCK keeps a FIFO from stalling the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) return base::Fail(base::NewError("not a regular file"));
    return base::Fail(base::ErrnoError("open", path, errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::NewError("not a regular file"));
  return base::ReadAll(fd.get(), path);
}

}  // namespace strovia::parsers::cline::internal
