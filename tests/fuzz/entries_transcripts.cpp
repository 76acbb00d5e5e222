// Entries of the transcript parsers, through the agent registry's rows as
// the importer calls them, and of the source snapshot envelope.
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
    if (p.ends_with(".sql")) LoadSQL(p.substr(0, p.size() - 4) + ".sqlite", base::ReadFile(p).value_or(""));
  }
  return paths;
}

// Parses the first file as the importer does: from the start, and for a
// resumable agent once more from the middle of the file.
void ParseAsAgent(std::string_view word, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  const agents::Agent* agent = agents::Find(word);
  if (agent == nullptr || agent->ParseFile == nullptr) std::abort();
  const std::string& path = paths.front();
  (void)agent->ParseFile(path, 0, FuzzParseOptions());
  if (agent->Resumable) {
    auto info = base::Stat(path);
    if (info && info->size > 1) (void)agent->ParseFile(path, info->size / 2, FuzzParseOptions());
  }
}

}  // namespace

void FuzzClaudeCode(std::string_view input) {
  ParseAsAgent(schema::kSourceClaudeCode,
               AgentFiles("claude_code", input, "projects/-work-app/0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl"));
}

void FuzzCodex(std::string_view input) {
  // The rollout's home holds the titles: session_index.jsonl and
  // state_<n>.sqlite (written as state_<n>.sql) beside "sessions".
  ParseAsAgent(schema::kSourceCodex,
               AgentFiles("codex", input,
                          "sessions/2026/01/05/rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl"));
}

void FuzzCursor(std::string_view input) {
  ParseAsAgent(schema::kSourceCursor, AgentFiles("cursor", input, "export.json"));
}

void FuzzCline(std::string_view input) {
  ParseAsAgent(schema::kSourceCline, AgentFiles("cline", input, "sessions/task/task.messages.json"));
}

void FuzzClineLegacy(std::string_view input) {
  ParseAsAgent(schema::kSourceCline,
               AgentFiles("cline_legacy", input, "data/tasks/1731234567890/api_conversation_history.json"));
}

void FuzzPi(std::string_view input) {
  ParseAsAgent(schema::kSourcePi, AgentFiles("pi", input, "sessions/--work-app--/session.jsonl"));
}

void FuzzAgentMemory(std::string_view input) {
  std::vector<std::string> paths = AgentFiles("agent_memory", input, ".claude/projects/-work-app/memory/MEMORY.md");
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
  if (agent->SessionFiles != nullptr && snapshot.ParserVersion.starts_with(agent->SessionFiles->VersionFamily)) {
    (void)agent->SessionFiles->ParseSourceSnapshot(paths.front(), snapshot, FuzzParseOptions());
  } else if (agent->Database != nullptr) {
    (void)agent->Database->ParseSourceSnapshot(paths.front(), snapshot, FuzzParseOptions());
  }
}

}  // namespace strovia::fuzz
