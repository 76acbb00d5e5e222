// The fuzz targets: one entry function per kind of outside input, each
// feeding its input to the very function production calls for it.
//
// An entry returns normally whatever the input holds; a fault shows as a
// crash, a sanitizer report, a leak or a hang. The same functions run under
// libFuzzer (fuzz_main.cpp, the fuzz build) and in the ordinary test suite,
// over every input kept in tests/fuzz/regressions/<target name>/
// (regressions_test.cpp, which finds them through targets.cpp).
//
// Entries that need files work in a scratch directory of the process
// (scratch.h), emptied before each input, so one input's run never depends
// on another's. Entries run one at a time; they are not thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace strovia::fuzz {

using EntryFn = void (*)(std::string_view input);

struct Target {
  std::string_view Name;  // also the fuzzer's executable: fuzz_<Name>
  EntryFn Run = nullptr;
};

// Every target, in a fixed order.
std::span<const Target> Targets();

// The target called `name`, or null.
const Target* FindTarget(std::string_view name);

// The entries, by the input they read (entries_*.cpp).
void FuzzJSON(std::string_view input);
void FuzzJSONL(std::string_view input);
void FuzzURL(std::string_view input);
void FuzzDuration(std::string_view input);
void FuzzFlags(std::string_view input);
void FuzzSecretScanner(std::string_view input);
void FuzzRiskClassifier(std::string_view input);
void FuzzSetupBundle(std::string_view input);

void FuzzClaudeCode(std::string_view input);
void FuzzCodex(std::string_view input);
void FuzzCursor(std::string_view input);
void FuzzCline(std::string_view input);
void FuzzClineLegacy(std::string_view input);
void FuzzPi(std::string_view input);
void FuzzAgentMemory(std::string_view input);
void FuzzSourceSnapshot(std::string_view input);

void FuzzConductor(std::string_view input);
void FuzzHermes(std::string_view input);
void FuzzOpenCode(std::string_view input);
void FuzzOpenCodeLegacy(std::string_view input);
void FuzzT3Code(std::string_view input);

void FuzzRestoreTar(std::string_view input);
void FuzzRestoreManifest(std::string_view input);
void FuzzSyncRecords(std::string_view input);

void FuzzMCP(std::string_view input);
void FuzzLocalAPI(std::string_view input);

}  // namespace strovia::fuzz
