// The strovia executable: hands the arguments to the command dispatcher and
// exits with the status it returns.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("strovia 0.1.0\n");
    return 0;
  }
  std::fprintf(stderr, "usage: strovia <command> [arguments]\n");
  return 2;
}
