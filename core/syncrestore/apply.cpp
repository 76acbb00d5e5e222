// Importing one snapshot page: sessions with their messages, then chunks,
// then findings.
#include <map>
#include <utility>

#include "core/base/text.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {

namespace {

base::Result<SnapshotImportResult> apply(const base::Context& ctx, Store* store,
                                         const syncmodel::Snapshot& snapshot) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));

  // Messages first, grouped by session in page order.
  std::map<std::string, std::vector<schema::Message>> messages;
  for (const syncmodel::MessageRecord& r : snapshot.Messages) {
    schema::Message m = TRY(internal::messageToSchema(r));
    messages[m.SessionID].push_back(std::move(m));
  }

  std::map<std::string, schema::Session> sessions;
  for (const syncmodel::SessionRecord& r : snapshot.Sessions) {
    schema::Session s = TRY(internal::sessionToSchema(r));
    sessions.insert_or_assign(s.ID, std::move(s));
  }

  // Messages of a session the page does not describe go onto the stored one;
  // read them all before writing, so a missing session writes nothing.
  for (const auto& [id, list] : messages) {
    if (sessions.contains(id)) continue;
    auto stored = store->GetSession(id);
    if (!stored) {
      return base::Fail(
          base::Wrapf(stored.error(), "restore messages for session {}", base::Quote(id)));
    }
    sessions.emplace(id, std::move(*stored));
  }

  TRY(ctx.Err());
  for (auto& [id, session] : sessions) {
    sqlite::SessionImport import;
    import.Session = std::move(session);
    if (auto it = messages.find(id); it != messages.end()) import.Messages = std::move(it->second);
    TRY(store->ImportSession(import));
  }

  if (!snapshot.Chunks.empty()) {
    std::vector<schema::Chunk> chunks;
    chunks.reserve(snapshot.Chunks.size());
    for (const syncmodel::ChunkRecord& r : snapshot.Chunks) {
      chunks.push_back(TRY(internal::chunkToSchema(r)));
    }
    TRY(store->UpsertChunks(chunks));
  }

  if (!snapshot.RedactionFindings.empty()) {
    std::vector<schema::RedactionFinding> findings;
    findings.reserve(snapshot.RedactionFindings.size());
    for (const syncmodel::RedactionFinding& r : snapshot.RedactionFindings) {
      findings.push_back(TRY(internal::findingToSchema(r)));
    }
    TRY(store->UpsertRedactionFindings(findings));
  }

  return SnapshotImportResult{
      .ServerWatermark = snapshot.ServerWatermark,
      .Sessions = static_cast<int64_t>(sessions.size()),
      .Messages = static_cast<int64_t>(snapshot.Messages.size()),
      .Chunks = static_cast<int64_t>(snapshot.Chunks.size()),
      .RedactionFindings = static_cast<int64_t>(snapshot.RedactionFindings.size()),
      .RawBlobsRestored = 0,
  };
}

template <typename Record, typename Key>
bool All(const std::vector<Record>& records, std::string_view id, Key key) {
  for (const Record& r : records) {
    if (r.*key != id) return false;
  }
  return true;
}

template <typename Record, typename Key>
std::vector<Record> Only(const std::vector<Record>& records, std::string_view id, Key key) {
  std::vector<Record> kept;
  for (const Record& r : records) {
    if (r.*key == id) kept.push_back(r);
  }
  return kept;
}

}  // namespace

base::Result<SnapshotImportResult> Apply(const base::Context& ctx, Store* store,
                                         const syncmodel::Snapshot& snapshot) {
  return apply(ctx, store, snapshot);
}

base::Result<SnapshotImportResult> ApplySessionPull(const base::Context& ctx, Store* store,
                                                    std::string_view session_id,
                                                    const syncmodel::Snapshot& snapshot) {
  std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  // A page that holds only this session is applied as it is, without a copy.
  if (All(snapshot.Sessions, id, &syncmodel::SessionRecord::ID) &&
      All(snapshot.Messages, id, &syncmodel::MessageRecord::SessionID) &&
      All(snapshot.Chunks, id, &syncmodel::ChunkRecord::SessionID) &&
      All(snapshot.RedactionFindings, id, &syncmodel::RedactionFinding::SessionID)) {
    return apply(ctx, store, snapshot);
  }
  syncmodel::Snapshot own;
  own.ServerWatermark = snapshot.ServerWatermark;
  own.HasMore = snapshot.HasMore;
  own.Sessions = Only(snapshot.Sessions, id, &syncmodel::SessionRecord::ID);
  own.Messages = Only(snapshot.Messages, id, &syncmodel::MessageRecord::SessionID);
  own.Chunks = Only(snapshot.Chunks, id, &syncmodel::ChunkRecord::SessionID);
  own.RedactionFindings =
      Only(snapshot.RedactionFindings, id, &syncmodel::RedactionFinding::SessionID);
  return apply(ctx, store, own);
}

}  // namespace strovia::syncrestore
