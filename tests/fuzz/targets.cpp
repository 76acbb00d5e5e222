/*
 * Joins the fixed table of named fuzz entry points with the ones from AgentTargets into one list,
 * and looks a target up in it by name. Targets builds the list on its first call, and FindTarget
 * searches that same list.
 */
#include <algorithm>
#include <vector>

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
    {"agent_memory", FuzzAgentMemory},
    {"source_snapshot", FuzzSourceSnapshot},
    {"restore_tar", FuzzRestoreTar},
    {"restore_manifest", FuzzRestoreManifest},
    {"restore_apply_twice", FuzzRestoreApplyTwice},
    {"restore_task_archive", FuzzRestoreTaskArchive},
    {"sync_records", FuzzSyncRecords},
    {"mcp", FuzzMCP},
    {"local_api", FuzzLocalAPI},
    {"session_copies", FuzzSessionCopies},
    {"local_api_transport", FuzzLocalAPITransport},
};

}  // namespace

std::span<const Target> Targets() {
  // A function-local static is built once and lives until the program ends, so the returned span
  // and FindTarget's pointers stay valid.
  static const std::vector<Target> all = [] {
    std::vector<Target> out(std::begin(kTargets), std::end(kTargets));
    for (const Target& t : AgentTargets()) out.push_back(t);
    return out;
  }();
  return all;
}

const Target* FindTarget(std::string_view name) {
  std::span<const Target> all = Targets();
  // The first match wins, so a name in kTargets hides an equal one from AgentTargets.
  auto it = std::ranges::find(all, name, &Target::Name);
  return it == all.end() ? nullptr : &*it;
}

}  // namespace strovia::fuzz
