// The strovia executable: hands the arguments after the program name to the
// command dispatcher and exits with the status it returns.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "cli/internal/cli/cli.h"

namespace {

// Opens /dev/null on each of the standard descriptors that was closed when
// the program started, so that the first files the program opens (the
// archive's lock, its database) never take their numbers and receive what
// is written to standard output or error, or are read as standard input.
// False when one of them cannot be filled.
bool FillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file.
  if (!FillStandardDescriptors()) return 1;
  // A write past a file-size limit (ulimit -f) then fails with EFBIG, which
  // every writer reports like a full disk, instead of ending the process
  // with no word of why.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return strovia::cli::Run(args, std::cout, std::cerr);
}
