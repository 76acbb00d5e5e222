#include "core/internal/crashhook/crashhook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace strovia::crashhook {
namespace {

// mkdir -p with mode 0700 for what is missing; failures are left to the
// write that follows.
void MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string prefix = dir.substr(0, i);
      if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

// Best effort by design: the harness notices a missing ready file on its own.
void WriteReady(const std::string& dir, std::string_view point) {
  MakeDirs(dir);
  std::string path = dir + "/ready";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = ReadyText(point, static_cast<long>(getpid()));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

std::string ReadyText(std::string_view point, long pid) {
  return fmt::format("{}\npid={}\n", point, pid);
}

void Maybe(std::string_view point) {
  if (point.empty()) return;
  const char* armed = std::getenv(kPointVar);
  if (armed == nullptr || point != armed) return;
  const char* dir = std::getenv(kDirVar);
  if (dir != nullptr && *dir != '\0') WriteReady(dir, point);
  for (;;) sleep(3600);
}

}  // namespace strovia::crashhook
