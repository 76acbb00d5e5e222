// The fake's executable: named (or linked as) "systemctl" it answers for the
// user manager; named "xdg-open" it records the opener call. The state file
// comes from $FAKE_SYSTEMCTL_STATE.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fakes/systemctl/fake_systemctl.h"

int main(int argc, char** argv) {
  const char* state = std::getenv(strovia::fakes::kFakeSystemctlStateVar);
  if (state == nullptr || *state == '\0') {
    std::fprintf(stderr, "%s is not set\n", strovia::fakes::kFakeSystemctlStateVar);
    return 99;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  const strovia::fakes::FakeRun run = name == "xdg-open"
                                          ? strovia::fakes::RunFakeOpener(state, args)
                                          : strovia::fakes::RunFakeSystemctl(state, args);
  std::fwrite(run.output.data(), 1, run.output.size(), stdout);
  return run.exit_code;
}
