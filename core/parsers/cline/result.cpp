/*
 * Builds a session result in a fixed order: newResult() sets the session id, appendMessage()
 * derives message and event ids from it, and finishCounts() totals the lists at the end. The
 * result passed between them carries all the state, and the size of its message list supplies the
 * next sequence number.
 */
#include <string>

#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline::internal {

ParsedSession newResult(std::string_view path, int64_t file_size,
                        std::string_view source_session_id, const ParseOptions& options) {
  ParsedSession result;
  result.RawPath = std::string(path);
  result.ParserVersion = std::string(kParserVersion);
  // The offset is the full size, as the file is read whole.
  result.ParseOffset = file_size;
  schema::Session& s = result.Session;
  s.ID = stableID(source_session_id);
  s.SourceType = schema::kSourceCline;
  s.SourceSessionID = std::string(source_session_id);
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  s.Status = schema::kStatusActive;
  s.Metadata[std::string(kMetaParserVersion)] = std::string(kParserVersion);
  s.Metadata[std::string(kMetaSourcePath)] = std::string(path);
  return result;
}

void appendMessage(ParsedSession& result, NormalizedMessage normalized,
                   std::string_view source_message_id, int64_t k, const ParseOptions& options) {
  schema::Message& msg = normalized.message;
  // A message with no role, text or events is dropped. Its k stays used up, but no Seq is.
  if (msg.Role.empty() && msg.Text.empty() && normalized.events.empty()) return;
  const std::string& session_id = result.Session.ID;
  msg.ID = stableRecordID(session_id, "message", source_message_id, k);
  msg.SessionID = session_id;
  // Read before the push below: with SeqBase 10 and two messages stored, this one gets 12.
  msg.Seq = options.SeqBase + static_cast<int64_t>(result.Messages.size());
  for (size_t e = 0; e < normalized.events.size(); ++e) {
    schema::Event& event = normalized.events[e];
    // The seed is taken before event.ID is overwritten, as the whole event is handed over. The
    // index e is passed along to tell a message's events apart.
    std::string seed = eventSourceSeed(source_message_id, event, k, static_cast<int64_t>(e));
    event.ID = stableRecordID(session_id, "event", seed, k);
    event.SessionID = session_id;
    event.MessageID = msg.ID;
  }
  updateBounds(result.Session, msg.CreatedAt);
  if (result.Session.Title.empty() && msg.Role == schema::kRoleUser) {
    result.Session.Title = firstLine(msg.Text);
  }
  // Moved last, because the events and the title above still read msg.
  result.Messages.push_back(std::move(msg));
  for (schema::Event& event : normalized.events) result.Events.push_back(std::move(event));
}

void finishCounts(ParsedSession& result, const ParseOptions& options) {
  schema::Session& s = result.Session;
  // Totals include the bases: SeqBase 10 and three messages give 13.
  s.MessageCount = options.SeqBase + static_cast<int64_t>(result.Messages.size());
  s.EventCount = options.EventBase + static_cast<int64_t>(result.Events.size());
  // With no timed message, the update time falls back to the start, which may itself be zero.
  if (s.UpdatedAt.IsZero()) s.UpdatedAt = s.StartedAt;
}

}  // namespace strovia::parsers::cline::internal
