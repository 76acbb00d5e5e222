// Entries of the agents' databases: the input is SQL that builds a small
// database (LoadSQL), which the agent's walk then reads as the importer
// does; each session's source snapshot is replayed, and a malformed source
// goes through the failure bundle that quarantine keeps of it. OpenCode's
// older split-JSON storage reads a tree of files instead (WriteTree).
#include <cstdlib>
#include <string>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/parsers/snapshot.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/parse_options.h"
#include "tests/fuzz/scratch.h"

namespace strovia::fuzz {

namespace fp = base::filepath;

namespace {

// Writes the session's snapshot beside the source and replays it.
void Replay(const std::string& dir, const parsers::ParsedSession& parsed,
            parsers::ParseSourceSnapshotFn replay) {
  if (parsed.SourceSnapshot == nullptr || replay == nullptr) return;
  const std::string path = fp::Join(dir, "snapshot.json");
  if (!base::WriteFile(path, parsed.SourceSnapshot->Data)) return;
  auto file = parsers::DecodeSourceSnapshotFile(path);
  if (file && file->Found) (void)replay(path, file->Snapshot, FuzzParseOptions());
}

// Quarantine's copy of a malformed source, read back.
void Quarantine(const std::string& dir, const std::string& source,
                const agents::FailureBundle* bundle) {
  if (bundle == nullptr || bundle->Build == nullptr || bundle->Parse == nullptr) return;
  auto bytes = bundle->Build(source);
  if (!bytes) return;
  const std::string path = fp::Join(dir, "bundle.json");
  if (!base::WriteFile(path, *bytes)) return;
  (void)bundle->Parse(path, FuzzParseOptions());
}

}  // namespace

void ReadAsDatabase(const agents::Agent& agent, const agents::FuzzForm& form,
                    std::string_view input) {
  if (agent.Database == nullptr) std::abort();
  const std::string dir = FreshDir(form.Target);
  const std::string db = fp::Join(dir, form.Path);
  LoadSQL(db, input);
  const agents::DatabaseOps& ops = *agent.Database;
  base::Status st = ops.Walk(
      db, "",
      [&](parsers::ParsedSession parsed) {
        Replay(dir, parsed, ops.ParseSourceSnapshot);
        return base::Ok();
      },
      FuzzParseOptions());
  if (!st && parsers::IsMalformed(st.error())) Quarantine(dir, db, ops.Bundle);
}

void ReadAsSessionFiles(const agents::Agent& agent, const agents::FuzzForm& form,
                        std::string_view input) {
  if (agent.SessionFiles == nullptr) std::abort();
  const agents::SessionFileOps& ops = *agent.SessionFiles;
  const std::string dir = FreshDir(form.Target);
  std::vector<std::string> paths = WriteTree(dir, input, form.Path);
  if (paths.empty()) return;
  const std::string& info = paths.front();
  if (!ops.IsSessionFile(info)) return;
  (void)ops.RelatedFiles(info);
  auto parsed = ops.ParseSessionFile(info, FuzzParseOptions());
  if (parsed) {
    Replay(dir, *parsed, ops.ParseSourceSnapshot);
  } else if (parsers::IsMalformed(parsed.error())) {
    Quarantine(dir, info, &ops.Bundle);
  }
}

}  // namespace strovia::fuzz
