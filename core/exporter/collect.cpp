#include <utility>

#include "core/exporter/internal.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/sqlite/artifacts.h"
#include "core/store/sqlite/chunks.h"
#include "core/store/sqlite/redaction_review.h"
#include "core/store/sqlite/risk_events.h"

namespace strovia::exporter {

base::Result<ExportData> collectExportData(sqlite::Store& store) {
  std::vector<schema::Session> sessions = TRY(store.ListSessions());
  std::vector<sqlite::RedactionReview> findings =
      TRY(sqlite::ListRedactionFindings(store, kExportListLimit));
  std::vector<schema::Event> events = TRY(sqlite::ListAllEvents(store));
  std::vector<sqlite::SyncQueueEntry> entries =
      TRY(sqlite::ListSyncQueueEntries(store, kExportListLimit));

  ExportData data;
  data.Sessions.reserve(sessions.size());
  for (schema::Session& session : sessions) {
    const std::string id = session.ID;
    data.Sessions.push_back(redactExportSession(std::move(session)));

    std::vector<schema::Message> messages = TRY(store.ListMessages(id));
    IndexRange range{data.Messages.size(), data.Messages.size() + messages.size()};
    for (schema::Message& m : messages) {
      data.Messages.push_back(redactExportMessage(std::move(m)));
    }
    data.MessagesBySession[id] = range;

    std::vector<schema::Chunk> chunks = TRY(sqlite::ListChunks(store, id, kExportListLimit));
    TRY(store.RedactChunks(chunks));
    for (schema::Chunk& c : chunks) data.Chunks.push_back(redactExportChunk(std::move(c)));

    std::vector<schema::Artifact> artifacts = TRY(sqlite::ListArtifacts(store, id));
    for (schema::Artifact& a : artifacts) {
      data.Artifacts.push_back(redactExportArtifact(std::move(a)));
    }
  }

  // Events and findings come from archive-wide lists, so they are exported
  // whether or not their session was in the session list read above.
  data.Events.reserve(events.size());
  for (schema::Event& e : events) {
    data.EventsBySession[e.SessionID].push_back(data.Events.size());
    data.Events.push_back(redactExportEvent(std::move(e)));
  }
  data.RedactionFindings.reserve(findings.size());
  for (sqlite::RedactionReview& f : findings) {
    data.FindingsBySession[f.SessionID].push_back(data.RedactionFindings.size());
    data.RedactionFindings.push_back(redactExportFinding(std::move(f)));
  }
  data.SyncQueueEntries.reserve(entries.size());
  for (sqlite::SyncQueueEntry& entry : entries) {
    entry.Metadata = redactStringMap(entry.Metadata);
    data.SyncQueueEntries.push_back(std::move(entry));
  }
  return data;
}

}  // namespace strovia::exporter
