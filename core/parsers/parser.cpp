/*
 * Implements the helpers that parsers share for marking errors as malformed, forming and rewriting
 * ids, and reading texts and times from JSON records. Ids start from LogicalSourceSessionID and
 * StableID, and RekeySession later moves finished rows to another session id. Times flow from
 * ExtractString through ParseTimestamp, with the zero time standing for unknown, which
 * WidenSessionSpan then ignores. Apart from the sentinel error, nothing is shared between calls.
 */
#include "core/parsers/parser.h"

#include "core/base/text.h"
#include "core/parsers/path.h"

namespace strovia::parsers {

const base::Error ErrMalformedSource = base::NewSentinel("malformed source");

base::Error MalformedError(const base::Error& cause) {
  return base::JoinMessage(cause.message(), cause, ErrMalformedSource);
}

bool IsMalformed(const base::Error& err) { return base::Is(err, ErrMalformedSource); }

std::string LogicalSourceSessionID(std::string_view path, const ParseOptions& options) {
  std::string_view explicit_id = base::TrimSpace(options.SourceSessionID);
  if (!explicit_id.empty()) return std::string(explicit_id);
  std::string_view name = parsers::PathBase(path);
  // Cutting at the last dot of the base name leaves dots in directory names alone.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

std::string StableID(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined.push_back(':');
    joined.append(part);
    first = false;
  }
  // Trimming follows the join, so only the outer ends lose white space: {"a ", "b "} becomes
  // "a_:b".
  std::string lowered = base::ToLower(base::TrimSpace(joined));
  for (char& c : lowered) {
    if (c == ' ') c = '_';
  }
  return lowered;
}

std::string PositionalMessageID(std::string_view session_id, int64_t seq) {
  return schema::PositionalMessageID(session_id, seq);
}

std::string PositionalEventID(std::string_view session_id, int64_t position) {
  return schema::PositionalEventID(session_id, position);
}

std::string RekeyID(std::string_view id, std::string_view from, std::string_view to,
                    bool require_colon) {
  if (from.empty() || !id.starts_with(from)) return std::string(id);
  std::string_view rest = id.substr(from.size());
  // Without this check the prefix "codex:a" would also match "codex:ab:message:0001", an id of
  // another session.
  if (require_colon && !rest.starts_with(':')) return std::string(id);
  std::string out(to);
  out.append(rest);
  return out;
}

void RekeySession(ParsedSession& parsed, std::string_view from, std::string_view to,
                  bool require_colon) {
  // Both from and to are read again for each row while the rows' ids are overwritten, so neither
  // may be a view into those strings.
  const std::string new_id(to);
  for (schema::Message& m : parsed.Messages) {
    m.SessionID = new_id;
    m.ID = RekeyID(m.ID, from, to, require_colon);
  }
  for (MessageMetadataUpdate& u : parsed.MessageMetadataUpdates) {
    u.SessionID = new_id;
    u.ID = RekeyID(u.ID, from, to, require_colon);
  }
  for (schema::Event& e : parsed.Events) {
    e.SessionID = new_id;
    e.ID = RekeyID(e.ID, from, to, require_colon);
    // An empty MessageID does not start with from and so stays empty.
    e.MessageID = RekeyID(e.MessageID, from, to, require_colon);
  }
}

std::string_view ExtractString(json::Value record, std::initializer_list<std::string_view> keys) {
  if (!record.IsObject()) return {};
  for (std::string_view key : keys) {
    json::Value v = record.Find(key);
    if (!v.IsString()) continue;
    std::string_view text = base::TrimSpace(v.String());
    if (!text.empty()) return text;
  }
  return {};
}

base::Time ParseTimestamp(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t.has_value()) return base::Time();
  return *t;
}

base::Time RecordTime(json::Value record, std::initializer_list<std::string_view> keys) {
  // The first non-blank text decides: if it is not a valid timestamp the result is the zero time,
  // and later keys are not tried.
  std::string_view text = ExtractString(record, keys);
  if (text.empty()) return base::Time();
  return ParseTimestamp(text);
}

void WidenSessionSpan(schema::Session& session, const base::Time& t) {
  if (t.IsZero()) return;
  // A zero bound means not yet set, so the first known time becomes both ends of the span.
  if (session.StartedAt.IsZero() || t.Before(session.StartedAt)) session.StartedAt = t;
  if (session.UpdatedAt.IsZero() || t.After(session.UpdatedAt)) session.UpdatedAt = t;
}

}  // namespace strovia::parsers
