// The strovia executable: hands the arguments after the program name to the
// command dispatcher and exits with the status it returns.
#include <iostream>
#include <string>
#include <vector>

#include "cli/internal/cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return strovia::cli::Run(args, std::cout, std::cerr);
}
