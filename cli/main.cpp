// The strovia executable: hands the arguments after the program name to the
// command dispatcher and exits with the status it returns.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/internal/cli/cli.h"

int main(int argc, char** argv) {
  // A write past a file-size limit (ulimit -f) then fails with EFBIG, which
  // every writer reports like a full disk, instead of ending the process
  // with no word of why.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return strovia::cli::Run(args, std::cout, std::cerr);
}
