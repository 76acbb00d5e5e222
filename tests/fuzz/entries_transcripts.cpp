// Entries of the transcript parsers, through the agent registry's rows as
// the importer calls them, and of the source snapshot envelope.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/parsers/agentmemory/agentmemory.h"
#include "core/parsers/snapshot.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/parse_options.h"
#include "tests/fuzz/scratch.h"

namespace strovia::fuzz {

namespace fp = base::filepath;

namespace {

// The input as the agent's files (WriteTree), with every "<name>.sql" among
// them also loaded into the SQLite database "<name>.sqlite".
std::vector<std::string> AgentFiles(std::string_view dir_name, std::string_view input,
                                    std::string_view default_name) {
  const std::string dir = FreshDir(dir_name);
  std::vector<std::string> paths = WriteTree(dir, input, default_name);
  for (const std::string& p : paths) {
    if (p.ends_with(".sql"))
      LoadSQL(p.substr(0, p.size() - 4) + ".sqlite", base::ReadFile(p).value_or(""));
  }
  return paths;
}

}  // namespace

// Parses the first file as the importer does: from the start, and for a
// resumable agent once more from the middle of the file.
void ReadAsFile(const agents::Agent& agent, const agents::FuzzForm& form, std::string_view input) {
  if (agent.ParseFile == nullptr) std::abort();
  const std::vector<std::string> paths = AgentFiles(form.Target, input, form.Path);
  if (paths.empty()) return;
  const std::string& path = paths.front();
  (void)agent.ParseFile(path, 0, FuzzParseOptions());
  if (agent.Resumable) {
    auto info = base::Stat(path);
    if (info && info->size > 1) (void)agent.ParseFile(path, info->size / 2, FuzzParseOptions());
  }
}

void FuzzAgentMemory(std::string_view input) {
  std::vector<std::string> paths =
      AgentFiles("agent_memory", input, ".claude/projects/-work-app/memory/MEMORY.md");
  if (paths.empty()) return;
  for (std::string_view word : {schema::kSourceClaudeCode, schema::kSourceCodex}) {
    (void)parsers::agentmemory::ParseFile(paths.front(), word, FuzzParseOptions());
  }
}

void FuzzSourceSnapshot(std::string_view input) {
  std::vector<std::string> paths = AgentFiles("source_snapshot", input, "snapshot.json");
  if (paths.empty()) return;
  auto file = parsers::DecodeSourceSnapshotFile(paths.front());
  if (!file || !file->Found) return;
  // The replay the envelope's source type and parser version lead to.
  const parsers::DecodedSourceSnapshot& snapshot = file->Snapshot;
  const agents::Agent* agent = agents::Find(snapshot.SourceType);
  if (agent == nullptr) return;
  if (agent->SessionFiles != nullptr &&
      snapshot.ParserVersion.starts_with(agent->SessionFiles->VersionFamily)) {
    (void)agent->SessionFiles->ParseSourceSnapshot(paths.front(), snapshot, FuzzParseOptions());
  } else if (agent->Database != nullptr) {
    (void)agent->Database->ParseSourceSnapshot(paths.front(), snapshot, FuzzParseOptions());
  }
}

}  // namespace strovia::fuzz
