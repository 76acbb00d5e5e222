/*
 * Parses the schema's enumerated words, validates records and builds ids from positions. Each enum
 * parser hands its list of allowed words to parseEnum, and the record validators call those
 * parsers for their enumerated fields. A validator returns the first problem it meets, so the
 * order of its checks decides which message the caller sees.
 */
#include "core/schema/schema.h"

#include <fmt/format.h>

#include <initializer_list>

#include "core/base/text.h"

namespace strovia::schema {
namespace {

std::string normalizeEnum(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

base::Error unknownEnumError(std::string_view kind, std::string_view arg) {
  return base::Errorf("unknown {} {}", kind, base::Quote(arg));
}

// Compares the trimmed, lowercased argument with each word and returns that normalized form. The
// words themselves are compared as they are, so one with capitals or outer spaces could never
// match.
base::Result<std::string> parseEnum(std::string_view arg, std::string_view kind,
                                    std::initializer_list<std::string_view> words) {
  std::string normalized = normalizeEnum(arg);
  for (std::string_view word : words) {
    if (normalized == word) return normalized;
  }
  // Quotes the argument as it was given, not the normalized form, so the message shows what the
  // caller passed.
  return base::Fail(unknownEnumError(kind, arg));
}

base::Status Invalid(const char* message) { return base::Fail(base::NewError(message)); }

}  // namespace

// A new source type needs its constant in this list too; until then parsing refuses it, and so
// does ValidateSession.
base::Result<SourceType> ParseSourceType(std::string_view s) {
  return parseEnum(
      s, "source type",
      {kSourceClaudeCode, kSourceCodex, kSourceCline, kSourceCursor, kSourcePi, kSourceHermes,
       kSourceConductor, kSourceOpenCode, kSourceT3Code, kSourceImport});
}

base::Result<SessionStatus> ParseSessionStatus(std::string_view s) {
  return parseEnum(s, "session status", {kStatusActive, kStatusArchived, kStatusSourceDeleted});
}

// kRoleUnknown is one of the accepted words, not a fallback: a role outside the list is an error
// and is not turned into it.
base::Result<MessageRole> ParseMessageRole(std::string_view s) {
  return parseEnum(s, "message role",
                   {kRoleUser, kRoleAssistant, kRoleSystem, kRoleTool, kRoleUnknown});
}

base::Result<EventType> ParseEventType(std::string_view s) {
  return parseEnum(s, "event type",
                   {kEventToolCall, kEventToolResult, kEventShellCommand, kEventFileWrite,
                    kEventFileDelete, kEventDiff, kEventError, kEventSummary, kEventCompaction});
}

base::Result<RiskLevel> ParseRiskLevel(std::string_view s) {
  return parseEnum(s, "risk level", {kRiskLow, kRiskMedium, kRiskHigh, kRiskCritical});
}

base::Result<ChunkType> ParseChunkType(std::string_view s) {
  return parseEnum(s, "chunk type",
                   {kChunkConversation, kChunkCommand, kChunkDiff, kChunkError, kChunkDecision,
                    kChunkSummary, kChunkHandoff});
}

base::Result<RedactionSeverity> ParseRedactionSeverity(std::string_view s) {
  return parseEnum(s, "redaction severity",
                   {kSeverityLow, kSeverityMedium, kSeverityHigh, kSeverityCritical});
}

base::Result<RedactionStatus> ParseRedactionStatus(std::string_view s) {
  return parseEnum(s, "redaction status", {kRedactionDetected, kRedactionAcked, kRedactionPurged});
}

base::Status ValidateSession(const Session& s) {
  if (s.ID.empty()) return Invalid("session id is required");
  // Tested before parsing so that a missing value is reported as required, not as an unknown
  // source type.
  if (s.SourceType.empty()) return Invalid("session source type is required");
  // Only the success of the parse is used. Other letter case or outer spaces therefore pass, and
  // the session keeps its own spelling.
  if (auto r = ParseSourceType(s.SourceType); !r) return base::Fail(r.error());
  if (s.SourceSessionID.empty()) return Invalid("source session id is required");
  if (s.Status.empty()) return Invalid("session status is required");
  if (auto r = ParseSessionStatus(s.Status); !r) return base::Fail(r.error());
  if (s.MessageCount < 0) return Invalid("message count cannot be negative");
  if (s.EventCount < 0) return Invalid("event count cannot be negative");
  return base::Ok();
}

base::Status ValidateMessage(const Message& m) {
  if (m.ID.empty()) return Invalid("message id is required");
  if (m.SessionID.empty()) return Invalid("message session id is required");
  // Sequence numbers may start at 0.
  if (m.Seq < 0) return Invalid("message sequence cannot be negative");
  if (m.Role.empty()) return Invalid("message role is required");
  if (auto r = ParseMessageRole(m.Role); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status ValidateChunk(const Chunk& c) {
  if (c.ID.empty()) return Invalid("chunk id is required");
  if (c.SessionID.empty()) return Invalid("chunk session id is required");
  if (c.Type.empty()) return Invalid("chunk type is required");
  if (auto r = ParseChunkType(c.Type); !r) return base::Fail(r.error());
  if (c.MsgStart < 0 || c.MsgEnd < 0) return Invalid("chunk message bounds cannot be negative");
  // Equal bounds are valid: a chunk with start 3 and end 3 covers a single message.
  if (c.MsgEnd < c.MsgStart) return Invalid("chunk message end cannot be before start");
  return base::Ok();
}

// An empty span such as {5, 5} is valid and {9, 3} is not. The sign is tested first, so {-1, -5}
// is reported as negative, not as reversed. The length of the text is not known here, so an end
// beyond it is not noticed.
base::Status ValidateTextSpan(const TextSpan& s) {
  if (s.Start < 0 || s.End < 0) return Invalid("span bounds cannot be negative");
  if (s.End < s.Start) return Invalid("span end cannot be before start");
  return base::Ok();
}

// Pads the number to at least four digits: session "s1" and 7 give "s1:message:0007". Longer
// numbers are not cut, so 12345 stays whole, but from 10000 on the ids no longer sort as text in
// number order.
std::string PositionalMessageID(std::string_view session_id, int64_t seq) {
  return fmt::format("{}:message:{:04d}", session_id, seq);
}

// The same padding as for messages; the word "event" keeps the two kinds of id apart when session
// and number are equal.
std::string PositionalEventID(std::string_view session_id, int64_t position) {
  return fmt::format("{}:event:{:04d}", session_id, position);
}

}  // namespace strovia::schema
