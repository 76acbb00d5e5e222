// The archive store as an import target: each call passes straight through.
#include "core/store/sqlite/chunks.h"
#include "core/store/sqlite/import.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {

base::Result<schema::Session> ArchiveStore::GetSession(const std::string& id) {
  return store_.GetSession(id);
}

base::Status ArchiveStore::ImportSession(const sqlite::SessionImport& import) {
  return sqlite::ImportSession(store_, import);
}

base::Status ArchiveStore::UpsertChunks(const std::vector<schema::Chunk>& chunks) {
  return sqlite::UpsertChunks(store_, chunks);
}

base::Status ArchiveStore::UpsertRedactionFindings(
    const std::vector<schema::RedactionFinding>& findings) {
  return sqlite::UpsertRedactionFindings(store_, findings);
}

}  // namespace strovia::syncrestore
