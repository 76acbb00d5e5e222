// The fuzz targets: one entry function per kind of outside input, each
// feeding its input to the very function production calls for it. The
// targets of the agents' files come from the agent registry's rows (one per
// agents::FuzzForm), so a new agent brings its own.
//
// An entry returns normally whatever the input holds; a fault shows as a
// crash, a sanitizer report, a leak or a hang. The same functions run under
// libFuzzer (fuzz_main.cpp, the fuzz build) and in the ordinary test suite,
// over every input kept in tests/fuzz/regressions/<target name>/
// (regressions_test.cpp, which finds them through targets.cpp). The fuzz
// build serves the agents' targets from one executable (agents_main.cpp).
//
// Entries that need files work in a scratch directory of the process
// (scratch.h), emptied before each input, so one input's run never depends
// on another's. Entries run one at a time; they are not thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace strovia::agents {
struct Agent;
struct FuzzForm;
}  // namespace strovia::agents

namespace strovia::fuzz {

using EntryFn = void (*)(std::string_view input);

struct Target {
  std::string_view Name;  // also the fuzzer's executable: fuzz_<Name>
  EntryFn Run = nullptr;  // one of the entries below; null for an agent's target
  // An agent's target: its row and the form its input takes. Both point
  // into the registry, which lives for the whole program.
  const agents::Agent* Agent = nullptr;
  const agents::FuzzForm* Form = nullptr;
};

// Every target, in a fixed order: those of the entries below, then the
// agents' (targets.cpp).
std::span<const Target> Targets();

// The target called `name`, or null.
const Target* FindTarget(std::string_view name);

// The agents' targets, one per form of each registry row, in the registry's
// order (agent_targets.cpp), and the one called `name` among them, or null.
std::span<const Target> AgentTargets();
const Target* FindAgentTarget(std::string_view name);

// Feeds `input` to the target: its entry, or its agent's reader.
void RunTarget(const Target& target, std::string_view input);

// The entries, by the input they read (entries_*.cpp).
void FuzzJSON(std::string_view input);
void FuzzJSONL(std::string_view input);
void FuzzURL(std::string_view input);
void FuzzDuration(std::string_view input);
void FuzzFlags(std::string_view input);
void FuzzSecretScanner(std::string_view input);
void FuzzRiskClassifier(std::string_view input);
void FuzzSetupBundle(std::string_view input);

void FuzzAgentMemory(std::string_view input);
void FuzzSourceSnapshot(std::string_view input);

// The readers of an agent's forms: the input as a transcript
// (entries_transcripts.cpp), as SQL building a database or as a tree of
// session files (entries_databases.cpp), at the form's path.
void ReadAsFile(const agents::Agent& agent, const agents::FuzzForm& form, std::string_view input);
void ReadAsDatabase(const agents::Agent& agent, const agents::FuzzForm& form,
                    std::string_view input);
void ReadAsSessionFiles(const agents::Agent& agent, const agents::FuzzForm& form,
                        std::string_view input);

void FuzzRestoreTar(std::string_view input);
void FuzzRestoreManifest(std::string_view input);
void FuzzRestoreApplyTwice(std::string_view input);
void FuzzRestoreTaskArchive(std::string_view input);
void FuzzSyncRecords(std::string_view input);

// Transcripts, several copies of one session among them, imported twice
// (entries_copies.cpp).
void FuzzSessionCopies(std::string_view input);

void FuzzMCP(std::string_view input);
void FuzzLocalAPI(std::string_view input);
void FuzzLocalAPITransport(std::string_view input);

}  // namespace strovia::fuzz
