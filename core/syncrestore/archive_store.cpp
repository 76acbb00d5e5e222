// The archive store as an import target: each call passes straight through.
#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {

// The default for targets that cannot write inside the archive's transaction. PullUnit::Write
// calls this overload, so such a target makes the pull fail instead of writing rows that a
// rollback would not undo.
base::Status Store::ImportSession(sqlite::Tx&, const sqlite::SessionImport&) {
  return base::Fail(base::NewError("the target writes in no transaction of the archive"));
}

// Returns the first import state, in listing order, whose file can be read again on its own, or an
// empty optional when there is none. It takes a Reader so that a pull can ask both before the lock
// and inside its transaction.
base::Result<std::optional<FileCopy>> FindFileCopy(sqlite::Reader read,
                                                   const schema::Session& session) {
  for (const sqlite::ImportState& s : TRY(sqlite::ListImportStatesOfSession(read, session.ID))) {
    const agents::Agent* agent = agents::Find(s.SourceType);
    // Only an agent's transcript file is read again on its own; a database
    // or a storage of the agent's holds other sessions too.
    if (agent == nullptr || agent->Database != nullptr || agent->SessionFiles != nullptr) continue;
    // A file that is gone is no error: the state is passed over and the next one tried.
    auto info = base::Stat(s.SourcePath);
    if (!info || info->IsDir()) continue;
    return std::optional<FileCopy>(
        FileCopy{.SourceType = s.SourceType, .Path = s.SourcePath, .Kind = s.Kind});
  }
  return std::optional<FileCopy>{};
}

base::Result<schema::Session> ArchiveStore::GetSession(const std::string& id) {
  return sqlite::GetSession(store_, id);
}

base::Status ArchiveStore::ImportSession(const sqlite::SessionImport& import) {
  return sqlite::ImportSession(store_, import);
}

// Writes as part of the caller's transaction, so the rows stand or fall with the caller's other
// writes.
base::Status ArchiveStore::ImportSession(sqlite::Tx& tx, const sqlite::SessionImport& import) {
  return sqlite::ImportSession(tx, import);
}

base::Status ArchiveStore::UpsertChunks(const std::vector<schema::Chunk>& chunks) {
  return sqlite::UpsertChunks(store_, chunks);
}

base::Status ArchiveStore::UpsertRedactionFindings(
    const std::vector<schema::RedactionFinding>& findings) {
  return sqlite::UpsertRedactionFindings(store_, findings);
}

base::Result<std::optional<FileCopy>> ArchiveStore::FindFileCopy(const schema::Session& session) {
  return syncrestore::FindFileCopy(store_, session);
}

}  // namespace strovia::syncrestore
