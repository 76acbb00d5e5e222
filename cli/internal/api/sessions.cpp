#include "cli/internal/api/sessions.h"

#include <algorithm>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/query.h"
#include "cli/internal/apiserve/reply.h"
#include "core/base/text.h"
#include "core/llm/starter_questions.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/risk_events.h"

namespace strovia::api {

using apiserve::formatAPITime;
using apiserve::limitFromRequest;
using apiserve::perSourceLimitFromRequest;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;
using apiserve::writeJSON;

namespace {

constexpr int64_t kDefaultSessionLimit = 20;
constexpr int64_t kDefaultChunkLimit = 100;

std::string Citation(const std::string& session_id, int64_t start, int64_t end) {
  return session_id + ":" + std::to_string(start) + "-" + std::to_string(end);
}

bool NewerFirst(const schema::Session& a, const schema::Session& b) {
  if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
  if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
  return a.ID < b.ID;
}

sessionDetailDTO DetailOf(const sessionDTO& d, const std::string& status) {
  return sessionDetailDTO{d.id,        d.title,       d.source,     d.accountHint,
                          d.machineId, d.projectPath, d.repoRemote, d.branch,
                          d.updatedAt, d.messages,    d.risks,      status};
}

// The listing reply, or the failure that the caller reports as 500.
base::Result<sessionsResponse> ListSessions(sqlite::Store& store, const Request& r) {
  const int64_t per_source = perSourceLimitFromRequest(r);
  const bool full_archive = r.QueryValue("full_archive") == "true";
  std::vector<schema::Session> sessions;
  if (full_archive || per_source > 0) {
    sessions = TRY(store.ListSessions());
  } else {
    sessions = TRY(store.ListRecentSessions(limitFromRequest(r, kDefaultSessionLimit)));
  }
  if (!full_archive && per_source > 0) {
    sessions = recentSessionsPerSource(std::move(sessions), per_source);
  }
  std::map<std::string, int64_t> risks = TRY(riskCountsForSessions(store, sessions));
  return sessionsResponse{TRY(sessionDTOs(store, sessions, risks))};
}

}  // namespace

std::vector<schema::Session> recentSessionsPerSource(std::vector<schema::Session> sessions,
                                                     int64_t limit) {
  std::stable_sort(sessions.begin(), sessions.end(), NewerFirst);
  std::map<std::string, int64_t> kept;
  std::vector<schema::Session> out;
  for (schema::Session& s : sessions) {
    int64_t& n = kept[s.SourceType];
    if (n >= limit) continue;
    ++n;
    out.push_back(std::move(s));
  }
  return out;
}

void handleSessions(const Server& s, Request& r, ResponseWriter& w) {
  sqlite::Store* store = requireStore(s, w);
  if (store == nullptr) return;
  auto reply = ListSessions(*store, r);
  if (!reply) {
    writeError(w, 500, reply.error().message());
    return;
  }
  writeJSON(w, 200, *reply);
}

void handleSessionDetail(const Server& s, Request& r, ResponseWriter& w) {
  sqlite::Store* store = requireStore(s, w);
  if (store == nullptr) return;
  const std::string id(base::TrimSpace(r.PathValue("id")));
  if (id.empty()) {
    writeError(w, 404, "session not found");
    return;
  }
  auto session = store->GetSession(id);
  if (!session) {
    if (base::Is(session.error(), sqlite::ErrNotFound)) {
      writeError(w, 404, "session not found");
    } else {
      writeError(w, 500, session.error().message());
    }
    return;
  }
  auto messages = store->ListMessages(id);
  if (!messages) {
    writeError(w, 500, messages.error().message());
    return;
  }
  auto known = sqlite::SessionSecrets(*store, id);
  if (!known) {
    writeError(w, 500, known.error().message());
    return;
  }
  const std::string title = redactedSessionTitle(*known, *messages, *session);
  // Everything below, the suggestions included, reads the chunks as shown.
  auto chunks = sqlite::ListChunks(*store, id, limitFromRequest(r, kDefaultChunkLimit));
  if (!chunks) {
    writeError(w, 500, chunks.error().message());
    return;
  }
  if (auto redacted = store->RedactChunks(*chunks); !redacted) {
    writeError(w, 500, redacted.error().message());
    return;
  }
  auto events = sqlite::ListRiskEventsForSession(*store, id);
  if (!events) {
    writeError(w, 500, events.error().message());
    return;
  }

  sessionDetailResponse out;
  out.controls = sessionControls(r.context, s, *session);
  // The resume command holds the project path, captured text like any other.
  if (out.controls) out.controls->resumeCommand = known->Redact(out.controls->resumeCommand);
  const sessionDTO summary = sessionSummary(*session, title, static_cast<int64_t>(events->size()));
  out.session = DetailOf(summary, session->Status);
  out.risks = riskEventDTOs(*events, *known);
  out.suggestions = llm::StarterQuestions(*chunks, *events, *session);

  out.conversation.reserve(messages->size());
  for (const schema::Message& m : *messages) {
    out.conversation.push_back(sessionMessageDTO{m.ID, m.Seq, m.Role, known->Redact(m.Text),
                                                 formatAPITime(m.CreatedAt),
                                                 Citation(session->ID, m.Seq, m.Seq)});
  }
  out.timeline.reserve(chunks->size());
  for (const schema::Chunk& c : *chunks) {
    sessionTimelineDTO t;
    t.id = c.ID;
    t.type = c.Type;
    t.text = std::string(base::TrimSpace(known->Redact(c.Text)));
    t.msgStart = c.MsgStart;
    t.msgEnd = c.MsgEnd;
    t.citation = Citation(session->ID, c.MsgStart, c.MsgEnd);
    t.symbols = redactedList(c.Symbols, *known);
    t.filePaths = redactedList(c.FilePaths, *known);
    t.commands = redactedList(c.Commands, *known);
    out.timeline.push_back(std::move(t));
  }
  writeJSON(w, 200, out);
}

}  // namespace strovia::api
