// Importing one snapshot page: each session with its messages, chunks and
// findings in one import of its own.
#include <map>
#include <optional>
#include <utility>

#include "core/base/text.h"
#include "core/store/tables/import.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {

namespace {

// What the page holds of one session, gathered before the first write.
struct SessionWrite {
  std::optional<schema::Session> session;  // absent until its record or the stored one is found
  bool counted = false;                    // has a record or messages in the page
  std::vector<schema::Message> messages;
  std::vector<schema::Chunk> chunks;
  std::vector<schema::RedactionFinding> findings;
};

// Reads the stored session for records that arrive without their session's
// record. `what` names those records in the error.
base::Status FillFromStore(Store* store, const std::string& id, SessionWrite& w,
                           std::string_view what) {
  if (w.session) return base::Ok();
  auto stored = store->GetSession(id);
  if (!stored) {
    return base::Fail(
        base::Wrapf(stored.error(), "restore {} for session {}", what, base::Quote(id)));
  }
  w.session = std::move(*stored);
  return base::Ok();
}

base::Result<SnapshotImportResult> apply(const base::Context& ctx, Store* store,
                                         const syncmodel::Snapshot& snapshot) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));

  // Every record is converted, grouped by session in page order, and every
  // stored session it needs is read before anything is written.
  std::map<std::string, SessionWrite> writes;
  for (const syncmodel::MessageRecord& r : snapshot.Messages) {
    schema::Message m = TRY(internal::messageToSchema(r));
    SessionWrite& w = writes[m.SessionID];
    w.counted = true;
    w.messages.push_back(std::move(m));
  }
  for (const syncmodel::SessionRecord& r : snapshot.Sessions) {
    schema::Session s = TRY(internal::sessionToSchema(r));
    SessionWrite& w = writes[s.ID];
    w.counted = true;
    w.session = std::move(s);  // a later record with the same id wins
  }
  // Messages of a session the page does not describe go onto the stored one.
  for (auto& [id, w] : writes) TRY(FillFromStore(store, id, w, "messages"));

  for (const syncmodel::ChunkRecord& r : snapshot.Chunks) {
    schema::Chunk c = TRY(internal::chunkToSchema(r));
    writes[c.SessionID].chunks.push_back(std::move(c));
  }
  for (const syncmodel::RedactionFinding& r : snapshot.RedactionFindings) {
    schema::RedactionFinding f = TRY(internal::findingToSchema(r));
    writes[f.SessionID].findings.push_back(std::move(f));
  }
  // So do chunks and findings; they are written with the stored session.
  for (auto& [id, w] : writes) {
    TRY(FillFromStore(store, id, w, w.chunks.empty() ? "redaction findings" : "chunks"));
  }

  // One import per session: its row, messages, chunks and findings are
  // written together or not at all.
  TRY(ctx.Err());
  int64_t sessions = 0;
  for (auto& [id, w] : writes) {
    sqlite::SessionImport import;
    import.Session = std::move(*w.session);
    import.Messages = std::move(w.messages);
    import.Chunks = std::move(w.chunks);
    import.RedactionFindings = std::move(w.findings);
    TRY(store->ImportSession(import));
    if (w.counted) ++sessions;
  }

  return SnapshotImportResult{
      .ServerWatermark = snapshot.ServerWatermark,
      .Sessions = sessions,
      .Messages = static_cast<int64_t>(snapshot.Messages.size()),
      .Chunks = static_cast<int64_t>(snapshot.Chunks.size()),
      .RedactionFindings = static_cast<int64_t>(snapshot.RedactionFindings.size()),
      .RawBlobsRestored = 0,
  };
}

}  // namespace

base::Result<SnapshotImportResult> Apply(const base::Context& ctx, Store* store,
                                         const syncmodel::Snapshot& snapshot) {
  return apply(ctx, store, snapshot);
}

}  // namespace strovia::syncrestore
