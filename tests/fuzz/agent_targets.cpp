// The agents' fuzz targets, from the registry's rows.
#include <algorithm>
#include <vector>

#include "core/agents/agents.h"
#include "tests/fuzz/fuzz_entries.h"

namespace strovia::fuzz {

std::span<const Target> AgentTargets() {
  static const std::vector<Target> targets = [] {
    std::vector<Target> out;
    for (const agents::Agent& agent : agents::All()) {
      for (const agents::FuzzForm& form : agent.Fuzz) {
        out.push_back(Target{.Name = form.Target, .Agent = &agent, .Form = &form});
      }
    }
    return out;
  }();
  return targets;
}

const Target* FindAgentTarget(std::string_view name) {
  std::span<const Target> all = AgentTargets();
  auto it = std::ranges::find(all, name, &Target::Name);
  return it == all.end() ? nullptr : &*it;
}

void RunTarget(const Target& target, std::string_view input) {
  if (target.Run != nullptr) return target.Run(input);
  switch (target.Form->Reader) {
    case agents::FuzzReader::kFile:
      return ReadAsFile(*target.Agent, *target.Form, input);
    case agents::FuzzReader::kDatabase:
      return ReadAsDatabase(*target.Agent, *target.Form, input);
    case agents::FuzzReader::kSessionFiles:
      return ReadAsSessionFiles(*target.Agent, *target.Form, input);
  }
}

}  // namespace strovia::fuzz
