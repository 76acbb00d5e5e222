#include <algorithm>
#include <iterator>

#include "tests/fuzz/fuzz_entries.h"

namespace strovia::fuzz {
namespace {

constexpr Target kTargets[] = {
    {"json", FuzzJSON},
    {"jsonl", FuzzJSONL},
    {"url", FuzzURL},
    {"duration", FuzzDuration},
    {"flags", FuzzFlags},
    {"secret_scanner", FuzzSecretScanner},
    {"risk_classifier", FuzzRiskClassifier},
    {"setup_bundle", FuzzSetupBundle},
    {"claude_code", FuzzClaudeCode},
    {"codex", FuzzCodex},
    {"cursor", FuzzCursor},
    {"cline", FuzzCline},
    {"cline_legacy", FuzzClineLegacy},
    {"pi", FuzzPi},
    {"agent_memory", FuzzAgentMemory},
    {"source_snapshot", FuzzSourceSnapshot},
    {"conductor", FuzzConductor},
    {"hermes", FuzzHermes},
    {"opencode", FuzzOpenCode},
    {"opencode_legacy", FuzzOpenCodeLegacy},
    {"t3code", FuzzT3Code},
    {"restore_tar", FuzzRestoreTar},
    {"restore_manifest", FuzzRestoreManifest},
    {"sync_records", FuzzSyncRecords},
    {"mcp", FuzzMCP},
    {"local_api", FuzzLocalAPI},
};

}  // namespace

std::span<const Target> Targets() { return kTargets; }

const Target* FindTarget(std::string_view name) {
  auto it = std::find_if(std::begin(kTargets), std::end(kTargets),
                         [&](const Target& t) { return t.Name == name; });
  return it == std::end(kTargets) ? nullptr : &*it;
}

}  // namespace strovia::fuzz
