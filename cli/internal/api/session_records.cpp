#include "cli/internal/api/session_records.h"

#include <algorithm>
#include <set>

#include "cli/internal/apiserve/query.h"
#include "core/base/text.h"
#include "core/redact/path_fields.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/risk_events.h"

namespace strovia::api {

using apiserve::formatAPITime;
using apiserve::sourceLabel;

namespace {

constexpr size_t kTitleRunes = 88;
constexpr std::string_view kEllipsis = "\u2026";
// Ids per grouped risk-count query: each id is one bound argument, and SQLite
// refuses statements with more than 32,766 of them.
constexpr size_t kRiskCountBatch = 10'000;

// A user message as a title: redacted as stored, then white space collapsed
// and cut. Collapsing first would let a blank that is no white space to the
// scanner (a no-break space inside a value) end a secret early.
std::string TitleFromUserText(std::string_view text, const redact::KnownSecrets& known = {}) {
  const std::string redacted = known.Redact(text);
  std::vector<std::string> words;
  for (std::string_view w : base::Fields(redacted)) words.emplace_back(w);
  std::string title = base::Join(words, " ");
  if (base::RuneCount(title) <= kTitleRunes) return title;
  std::string cut(base::TrimSpace(base::TruncateRunes(title, kTitleRunes)));
  return cut.append(kEllipsis);
}

std::string MetadataValue(const schema::StringMap& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? "" : it->second;
}

}  // namespace

std::vector<std::string> redactedList(const std::vector<std::string>& texts,
                                      const redact::KnownSecrets& known) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(known.Redact(t));
  return out;
}

sessionDTO sessionSummary(const schema::Session& session, std::string title, int64_t risks) {
  sessionDTO d;
  d.id = session.ID;
  d.title = std::move(title);
  d.source = sessionSourceLabel(session);
  d.accountHint = redact::RedactStandard(session.AccountHint);
  d.machineId = session.MachineID;
  // Sessions are grouped by the path as stored; only credentials in it go.
  d.projectPath = redact::RedactPathField(session.ProjectPath);
  d.repoRemote = redact::RedactStandard(session.RepoRemote);
  d.branch = redact::RedactStandard(session.Branch);
  d.updatedAt = formatAPITime(session.UpdatedAt);
  d.messages = session.MessageCount;
  d.risks = risks;
  return d;
}

std::string sessionSourceLabel(const schema::Session& session) {
  const std::string name = MetadataValue(session.Metadata, "source_name");
  if (std::string_view trimmed = base::TrimSpace(name); !trimmed.empty()) {
    return std::string(trimmed);
  }
  return sourceLabel(session.SourceType);
}

base::Result<std::string> displayTitle(sqlite::Store& store, const schema::Session& session) {
  // A title, stored or taken from the first message, may repeat, bare, a
  // secret found elsewhere in the session.
  const redact::KnownSecrets known = TRY(sqlite::SessionSecrets(store, session.ID));
  std::string_view stored = base::TrimSpace(session.Title);
  if (!stored.empty()) return known.Redact(stored);
  std::string first = TRY(store.FirstUserMessageText(session.ID));
  if (base::TrimSpace(first).empty()) return known.Redact(session.SourceSessionID);
  return TitleFromUserText(first, known);
}

std::string redactedSessionTitle(const redact::KnownSecrets& known,
                                 const std::vector<schema::Message>& messages,
                                 const schema::Session& session) {
  std::string_view stored = base::TrimSpace(session.Title);
  if (!stored.empty()) return known.Redact(stored);
  for (const schema::Message& m : messages) {
    if (m.Role == schema::kRoleUser && !base::TrimSpace(m.Text).empty()) {
      return TitleFromUserText(m.Text, known);
    }
  }
  return known.Redact(session.SourceSessionID);
}

base::Result<std::vector<sessionDTO>> sessionDTOs(
    sqlite::Store& store, const std::vector<schema::Session>& sessions,
    const std::map<std::string, int64_t>& risk_counts) {
  std::vector<sessionDTO> out;
  out.reserve(sessions.size());
  for (const schema::Session& s : sessions) {
    auto it = risk_counts.find(s.ID);
    out.push_back(
        sessionSummary(s, TRY(displayTitle(store, s)), it == risk_counts.end() ? 0 : it->second));
  }
  return out;
}

base::Result<std::map<std::string, int64_t>> riskCountsForSessions(
    sqlite::Store& store, const std::vector<schema::Session>& sessions) {
  std::map<std::string, int64_t> counts;
  for (size_t begin = 0; begin < sessions.size(); begin += kRiskCountBatch) {
    const size_t end = std::min(sessions.size(), begin + kRiskCountBatch);
    std::vector<std::string> ids;
    ids.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) ids.push_back(sessions[i].ID);
    std::map<std::string, int64_t> batch = TRY(sqlite::CountRiskEventsBySession(store, ids));
    counts.merge(batch);
  }
  return counts;
}

namespace {

riskEventDTO riskEventDTOOf(const schema::Event& e, const redact::KnownSecrets& known) {
  riskEventDTO d;
  d.id = e.ID;
  d.sessionId = e.SessionID;
  d.type = e.Type;
  d.risk = e.Risk;
  d.command = known.Redact(e.Command);
  d.filePath = known.Redact(e.FilePath);
  d.at = formatAPITime(e.At);
  std::string seq(base::TrimSpace(MetadataValue(e.Metadata, "message_seq")));
  d.citation = seq.empty() ? e.SessionID + ":event:" + e.ID : e.SessionID + ":" + seq + "-" + seq;
  return d;
}

}  // namespace

std::vector<riskEventDTO> riskEventDTOs(const std::vector<schema::Event>& events,
                                        const redact::KnownSecrets& known) {
  std::vector<riskEventDTO> out;
  out.reserve(events.size());
  for (const schema::Event& e : events) out.push_back(riskEventDTOOf(e, known));
  return out;
}

base::Result<std::vector<riskEventDTO>> redactedRiskEventDTOs(
    sqlite::Store& store, const std::vector<schema::Event>& events) {
  std::set<std::string> looked_up;
  sqlite::SessionSecretsCache secrets(store);
  std::vector<riskEventDTO> out;
  out.reserve(events.size());
  for (const schema::Event& e : events) {
    if (looked_up.insert(e.SessionID).second) TRY(store.GetSession(e.SessionID));
    out.push_back(riskEventDTOOf(e, *TRY(secrets.For(e.SessionID))));
  }
  return out;
}

}  // namespace strovia::api
