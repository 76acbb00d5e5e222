// The data model the whole system speaks: plain value records and the
// enumerations whose values are lower-case words. Records have no behaviour;
// copy them freely. Enumerated fields hold text: only the Parse and Validate
// functions check a value, so a record can carry whatever its producer set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"

namespace strovia::schema {

// Absent and empty maps are treated alike everywhere.
using StringMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

using SourceType = std::string;
using SessionStatus = std::string;
using MessageRole = std::string;
using EventType = std::string;
using RiskLevel = std::string;
using ChunkType = std::string;
using RedactionSeverity = std::string;
using RedactionStatus = std::string;

inline constexpr std::string_view kSourceClaudeCode = "claude_code";
inline constexpr std::string_view kSourceCodex = "codex";
inline constexpr std::string_view kSourceCline = "cline";
inline constexpr std::string_view kSourceCursor = "cursor";
inline constexpr std::string_view kSourcePi = "pi";
inline constexpr std::string_view kSourceHermes = "hermes";
inline constexpr std::string_view kSourceConductor = "conductor";
inline constexpr std::string_view kSourceOpenCode = "opencode";
inline constexpr std::string_view kSourceT3Code = "t3_code";
inline constexpr std::string_view kSourceImport = "import";

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusArchived = "archived";
inline constexpr std::string_view kStatusSourceDeleted = "source_deleted";

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleTool = "tool";
inline constexpr std::string_view kRoleUnknown = "unknown";

inline constexpr std::string_view kEventToolCall = "tool_call";
inline constexpr std::string_view kEventToolResult = "tool_result";
inline constexpr std::string_view kEventShellCommand = "shell_command";
inline constexpr std::string_view kEventFileWrite = "file_write";
inline constexpr std::string_view kEventFileDelete = "file_delete";
inline constexpr std::string_view kEventDiff = "diff";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventSummary = "summary";
inline constexpr std::string_view kEventCompaction = "compaction";

inline constexpr std::string_view kRiskLow = "low";
inline constexpr std::string_view kRiskMedium = "medium";
inline constexpr std::string_view kRiskHigh = "high";
inline constexpr std::string_view kRiskCritical = "critical";

inline constexpr std::string_view kChunkConversation = "conversation";
inline constexpr std::string_view kChunkCommand = "command";
inline constexpr std::string_view kChunkDiff = "diff";
inline constexpr std::string_view kChunkError = "error";
inline constexpr std::string_view kChunkDecision = "decision";
inline constexpr std::string_view kChunkSummary = "summary";
inline constexpr std::string_view kChunkHandoff = "handoff";

inline constexpr std::string_view kSeverityLow = "low";
inline constexpr std::string_view kSeverityMedium = "medium";
inline constexpr std::string_view kSeverityHigh = "high";
inline constexpr std::string_view kSeverityCritical = "critical";

inline constexpr std::string_view kRedactionDetected = "detected";
inline constexpr std::string_view kRedactionAcked = "acked";
inline constexpr std::string_view kRedactionPurged = "purged";

struct Session {
  std::string ID;
  std::string SourceType;  // SourceType
  std::string SourceSessionID;
  std::string AccountHint;
  std::string MachineID;
  std::string ProjectPath;
  std::string RepoRemote;
  std::string Branch;
  std::string Title;
  std::string Status;  // SessionStatus
  base::Time StartedAt;
  base::Time UpdatedAt;
  int64_t MessageCount = 0;
  int64_t EventCount = 0;
  std::string ContentHash;
  StringMap Metadata;
};

struct Message {
  std::string ID;
  std::string SessionID;
  int64_t Seq = 0;
  std::string Role;  // MessageRole
  std::string Text;
  base::Time CreatedAt;
  StringMap Metadata;
};

struct Event {
  std::string ID;
  std::string SessionID;
  std::string MessageID;
  std::string Type;  // EventType
  std::string Command;
  std::string FilePath;
  std::string Text;
  std::string Risk;  // RiskLevel
  base::Time At;
  StringMap Metadata;
};

struct Chunk {
  std::string ID;
  std::string SessionID;
  std::string Type;  // ChunkType
  std::string Text;
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  TextList Symbols;
  TextList FilePaths;
  TextList Commands;
  StringMap Metadata;
};

struct Artifact {
  std::string ID;
  std::string SessionID;
  std::string ContentHash;
  std::string LocalPath;
  std::string RemoteKey;
  bool LocalOnly = false;
  int64_t Bytes = 0;
  std::string Codec;
  base::Time CreatedAt;
  StringMap Metadata;
};

// A half-open byte range [Start, End) of a UTF-8 text.
struct TextSpan {
  int64_t Start = 0;
  int64_t End = 0;
};

struct RedactionFinding {
  std::string ID;
  std::string SessionID;
  std::string ChunkID;
  std::string RuleID;
  std::string Severity;  // RedactionSeverity
  TextSpan Span;
  std::string Status;  // RedactionStatus
  base::Time CreatedAt;
  StringMap Metadata;
};

// Each Parse trims Unicode white space and lower-cases its argument, returns
// the canonical word, or fails with "unknown <kind> %q" quoting the argument
// unchanged.
base::Result<SourceType> ParseSourceType(std::string_view s);
base::Result<SessionStatus> ParseSessionStatus(std::string_view s);
base::Result<MessageRole> ParseMessageRole(std::string_view s);
base::Result<EventType> ParseEventType(std::string_view s);
base::Result<RiskLevel> ParseRiskLevel(std::string_view s);
base::Result<ChunkType> ParseChunkType(std::string_view s);
base::Result<RedactionSeverity> ParseRedactionSeverity(std::string_view s);
base::Result<RedactionStatus> ParseRedactionStatus(std::string_view s);

// The ids a session's rows take from their place in it: "<session
// id>:message:%04d" and "<session id>:event:%04d".
std::string PositionalMessageID(std::string_view session_id, int64_t seq);
std::string PositionalEventID(std::string_view session_id, int64_t position);

// Each returns the first failure found, in the documented order.
base::Status ValidateSession(const Session& s);
base::Status ValidateMessage(const Message& m);
base::Status ValidateChunk(const Chunk& c);
base::Status ValidateTextSpan(const TextSpan& s);

}  // namespace strovia::schema
