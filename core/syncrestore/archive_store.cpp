// The archive store as an import target: each call passes straight through.
#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {

base::Result<schema::Session> ArchiveStore::GetSession(const std::string& id) {
  if (tx_ != nullptr) return sqlite::GetSession(*tx_, id);
  return store_.GetSession(id);
}

base::Status ArchiveStore::ImportSession(const sqlite::SessionImport& import) {
  if (tx_ != nullptr) return sqlite::ImportSession(*tx_, import);
  return sqlite::ImportSession(store_, import);
}

base::Status ArchiveStore::UpsertChunks(const std::vector<schema::Chunk>& chunks) {
  if (tx_ != nullptr) return sqlite::UpsertChunks(*tx_, chunks);
  return sqlite::UpsertChunks(store_, chunks);
}

base::Status ArchiveStore::UpsertRedactionFindings(
    const std::vector<schema::RedactionFinding>& findings) {
  if (tx_ != nullptr) return sqlite::UpsertRedactionFindings(*tx_, findings);
  return sqlite::UpsertRedactionFindings(store_, findings);
}

base::Result<std::optional<FileCopy>> ArchiveStore::FindFileCopy(const schema::Session& session) {
  auto states = tx_ != nullptr ? sqlite::ListImportStatesOfSession(*tx_, session.ID)
                               : sqlite::ListImportStatesOfSession(store_, session.ID);
  for (const sqlite::ImportState& s : TRY(std::move(states))) {
    const agents::Agent* agent = agents::Find(s.SourceType);
    // Only an agent's transcript file is read again on its own; a database
    // or a storage of the agent's holds other sessions too.
    if (agent == nullptr || agent->Database != nullptr || agent->SessionFiles != nullptr) continue;
    auto info = base::Stat(s.SourcePath);
    if (!info || info->IsDir()) continue;
    return std::optional<FileCopy>(
        FileCopy{.SourceType = s.SourceType, .Path = s.SourcePath, .Kind = s.Kind});
  }
  return std::optional<FileCopy>{};
}

}  // namespace strovia::syncrestore
