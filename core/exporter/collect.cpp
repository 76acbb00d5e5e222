/*
 * Reads the archive into one ExportData, redacting as it goes. The archive-wide lists are read
 * first; then each session adds its messages, chunks and artifacts and leaves its known secrets
 * for the events and findings handled after the loop. The per-session views hold positions in the
 * flat lists, so those lists may only be appended to, never reordered. A failed read ends the
 * collection with its error.
 */
#include <map>
#include <utility>

#include "core/exporter/internal.h"
#include "core/redact/known_secrets.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/redaction_review.h"
#include "core/store/tables/risk_events.h"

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
  // Only sessions that hold a secret: most hold none.
  std::map<std::string, redact::KnownSecrets, std::less<>> known_by_session;
  // Lives as long as known_of, which returns a reference to it for sessions without secrets.
  const redact::KnownSecrets none;
  auto known_of = [&](std::string_view session_id) -> const redact::KnownSecrets& {
    auto it = known_by_session.find(session_id);
    return it == known_by_session.end() ? none : it->second;
  };
  for (schema::Session& session : sessions) {
    // A copy, because session is moved away below while its id is still needed.
    const std::string id = session.ID;
    redact::KnownSecrets known = TRY(sqlite::SessionSecrets(store, id));
    if (!known.empty()) known_by_session.emplace(id, known);
    data.Sessions.push_back(redactExportSession(std::move(session), known));

    std::vector<schema::Message> messages = TRY(store.ListMessages(id));
    // Half-open, and taken before the append: with two messages stored and one read it is [2, 3).
    // A session without messages still gets an empty range.
    IndexRange range{data.Messages.size(), data.Messages.size() + messages.size()};
    for (schema::Message& m : messages) {
      data.Messages.push_back(redactExportMessage(std::move(m), known));
    }
    data.MessagesBySession[id] = range;

    std::vector<schema::Chunk> chunks = TRY(sqlite::ListChunks(store, id, kExportListLimit));
    TRY(store.RedactChunks(chunks));
    for (schema::Chunk& c : chunks) data.Chunks.push_back(redactExportChunk(std::move(c), known));

    std::vector<schema::Artifact> artifacts = TRY(sqlite::ListArtifacts(store, id));
    for (schema::Artifact& a : artifacts) {
      data.Artifacts.push_back(redactExportArtifact(std::move(a), known));
    }
  }

  // Events and findings come from archive-wide lists, so they are exported
  // whether or not their session was in the session list read above.
  data.Events.reserve(events.size());
  for (schema::Event& e : events) {
    // The size before the append is the index this event will get, so this must come before the
    // push_back. It also reads SessionID before e is moved.
    data.EventsBySession[e.SessionID].push_back(data.Events.size());
    const redact::KnownSecrets& known = known_of(e.SessionID);
    data.Events.push_back(redactExportEvent(std::move(e), known));
  }
  data.RedactionFindings.reserve(findings.size());
  for (sqlite::RedactionReview& f : findings) {
    data.FindingsBySession[f.SessionID].push_back(data.RedactionFindings.size());
    const redact::KnownSecrets& known = known_of(f.SessionID);
    data.RedactionFindings.push_back(redactExportFinding(std::move(f), known));
  }
  data.SyncQueueEntries.reserve(entries.size());
  for (sqlite::SyncQueueEntry& entry : entries) {
    entry.Metadata = redactStringMap(entry.Metadata);
    data.SyncQueueEntries.push_back(std::move(entry));
  }
  return data;
}

}  // namespace strovia::exporter
