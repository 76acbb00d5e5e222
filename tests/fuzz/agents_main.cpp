// libFuzzer's entry for the agents' targets. One executable serves them all:
// it runs the target named by the link it is started through
// (fuzz_<target>). "-strovia_targets" prints each target of the registry on
// a line, "<target> <path> <seed dir>...", for the build to make the links
// and for scripts/run-fuzzers to find the seeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/agents/agents.h"
#include "tests/fuzz/fuzz_entries.h"

namespace {

const strovia::fuzz::Target* chosen = nullptr;

void PrintTargets() {
  for (const strovia::fuzz::Target& t : strovia::fuzz::AgentTargets()) {
    std::string line(t.Name);
    line.append(" ").append(t.Form->Path);
    for (std::string_view seeds : t.Form->Seeds) line.append(" ").append(seeds);
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]) == "-strovia_targets") {
      PrintTargets();
      std::exit(0);
    }
  }
  std::string_view name = (*argv)[0];
  name = name.substr(name.rfind('/') + 1);
  constexpr std::string_view kPrefix = "fuzz_";
  if (name.starts_with(kPrefix))
    chosen = strovia::fuzz::FindAgentTarget(name.substr(kPrefix.size()));
  if (chosen == nullptr) {
    std::fprintf(
        stderr,
        "%s: no agent's fuzz target; run it as fuzz_<target> (-strovia_targets lists them)\n",
        (*argv)[0]);
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strovia::fuzz::RunTarget(*chosen, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
