// The archive store as an import target: each call passes straight through.
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {

base::Result<schema::Session> ArchiveStore::GetSession(const std::string& id) {
  return store_.GetSession(id);
}

base::Status ArchiveStore::ImportSession(const sqlite::SessionImport& import) {
  return store_.ImportSession(import);
}

base::Status ArchiveStore::UpsertChunks(const std::vector<schema::Chunk>& chunks) {
  return store_.UpsertChunks(chunks);
}

base::Status ArchiveStore::UpsertRedactionFindings(
    const std::vector<schema::RedactionFinding>& findings) {
  return store_.UpsertRedactionFindings(findings);
}

}  // namespace strovia::syncrestore
