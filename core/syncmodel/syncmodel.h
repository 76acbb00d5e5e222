// The normalized, redacted records that carry sessions to and from the
// cloud's record API, with their JSON form.
//
// Writing (json::Marshal): compact, members in the order declared here,
// times in RFC 3339 with trailing fraction zeros dropped (a zero time is
// written too), `<` `>` `&` U+2028 U+2029 escaped. Members marked "omitted
// when empty" leave out an empty text, an empty list or an absent optional.
// A list that is always written is `[]` when empty.
//
// Reading (json::Unmarshal): unknown keys are ignored, keys match without
// regard to letter case, and an absent or null member keeps its empty value.
//
// These are plain types: the sync view that fills them lives in the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::syncmodel {

struct SessionRecord {
  std::string ID;
  std::string SourceType;  // schema::SourceType word
  std::string SourceSessionID;
  std::string AccountHint;  // omitted when empty
  std::string MachineID;    // omitted when empty
  std::string ProjectPath;  // omitted when empty
  std::string RepoRemote;   // omitted when empty
  std::string Branch;       // omitted when empty
  std::string Title;        // omitted when empty
  std::string Status;       // schema::SessionStatus word
  base::Time StartedAt;
  base::Time UpdatedAt;
  int64_t MessageCount = 0;
  int64_t EventCount = 0;
  std::string ContentHash;  // omitted when empty
};

struct MessageRecord {
  std::string ID;
  std::string SessionID;
  int64_t Seq = 0;
  std::string Role;  // schema::MessageRole word
  std::string Text;
  base::Time CreatedAt;
};

struct ChunkRecord {
  std::string ID;
  std::string SessionID;
  std::string Type;  // schema::ChunkType word
  std::string Text;
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  std::vector<std::string> Symbols;    // omitted when empty
  std::vector<std::string> FilePaths;  // omitted when empty
  std::vector<std::string> Commands;   // omitted when empty
};

// The wire form of a redaction finding. The span holds byte offsets into the
// unredacted text of the archive that recorded the finding.
struct RedactionFinding {
  std::string ID;
  std::string SessionID;
  std::string MessageID;              // omitted when empty
  std::optional<int64_t> MessageSeq;  // omitted when absent; 0 is written
  std::string ChunkID;                // omitted when empty
  std::string RuleID;
  std::string Severity;  // schema::RedactionSeverity word
  int64_t SpanStart = 0;
  int64_t SpanEnd = 0;
  std::string Status;  // schema::RedactionStatus word
  base::Time CreatedAt;
};

// One upload of records.
struct BatchRequest {
  std::string ClientID;
  std::string SourceType;
  std::string SourceWatermark;
  std::string PreviousServerWatermark;  // omitted when empty
  std::string IdempotencyKey;
  std::vector<SessionRecord> Sessions;
  std::vector<MessageRecord> Messages;  // omitted when empty
  std::vector<ChunkRecord> Chunks;
  std::vector<RedactionFinding> RedactionFindings;
};

// The cloud's answer to an accepted batch.
struct BatchAccepted {
  bool Accepted = false;
  std::string ServerWatermark;
  int64_t AppliedCount = 0;
};

// One page of records that the cloud returns.
struct Snapshot {
  std::string ServerWatermark;
  std::vector<SessionRecord> Sessions;
  std::vector<MessageRecord> Messages;  // omitted when empty
  std::vector<ChunkRecord> Chunks;
  std::vector<RedactionFinding> RedactionFindings;  // omitted when empty
  bool HasMore = false;
};

// ---- JSON declarations (found by argument-dependent lookup) ----

constexpr auto JsonFields(const SessionRecord*) {
  using R = SessionRecord;
  return std::tuple{
      json::Field{"id", &R::ID},
      json::Field{"sourceType", &R::SourceType},
      json::Field{"sourceSessionId", &R::SourceSessionID},
      json::Field{"accountHint", &R::AccountHint, json::kOmitEmpty},
      json::Field{"machineId", &R::MachineID, json::kOmitEmpty},
      json::Field{"projectPath", &R::ProjectPath, json::kOmitEmpty},
      json::Field{"repoRemote", &R::RepoRemote, json::kOmitEmpty},
      json::Field{"branch", &R::Branch, json::kOmitEmpty},
      json::Field{"title", &R::Title, json::kOmitEmpty},
      json::Field{"status", &R::Status},
      json::Field{"startedAt", &R::StartedAt},
      json::Field{"updatedAt", &R::UpdatedAt},
      json::Field{"messageCount", &R::MessageCount},
      json::Field{"eventCount", &R::EventCount},
      json::Field{"contentHash", &R::ContentHash, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const MessageRecord*) {
  using R = MessageRecord;
  return std::tuple{
      json::Field{"id", &R::ID},     json::Field{"sessionId", &R::SessionID},
      json::Field{"seq", &R::Seq},   json::Field{"role", &R::Role},
      json::Field{"text", &R::Text}, json::Field{"createdAt", &R::CreatedAt},
  };
}

constexpr auto JsonFields(const ChunkRecord*) {
  using R = ChunkRecord;
  return std::tuple{
      json::Field{"id", &R::ID},
      json::Field{"sessionId", &R::SessionID},
      json::Field{"type", &R::Type},
      json::Field{"text", &R::Text},
      json::Field{"msgStart", &R::MsgStart},
      json::Field{"msgEnd", &R::MsgEnd},
      json::Field{"symbols", &R::Symbols, json::kOmitEmpty},
      json::Field{"filePaths", &R::FilePaths, json::kOmitEmpty},
      json::Field{"commands", &R::Commands, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const RedactionFinding*) {
  using R = RedactionFinding;
  return std::tuple{
      json::Field{"id", &R::ID},
      json::Field{"sessionId", &R::SessionID},
      json::Field{"messageId", &R::MessageID, json::kOmitEmpty},
      json::Field{"messageSeq", &R::MessageSeq, json::kOmitEmpty},
      json::Field{"chunkId", &R::ChunkID, json::kOmitEmpty},
      json::Field{"ruleId", &R::RuleID},
      json::Field{"severity", &R::Severity},
      json::Field{"spanStart", &R::SpanStart},
      json::Field{"spanEnd", &R::SpanEnd},
      json::Field{"status", &R::Status},
      json::Field{"createdAt", &R::CreatedAt},
  };
}

constexpr auto JsonFields(const BatchRequest*) {
  using R = BatchRequest;
  return std::tuple{
      json::Field{"clientId", &R::ClientID},
      json::Field{"sourceType", &R::SourceType},
      json::Field{"sourceWatermark", &R::SourceWatermark},
      json::Field{"previousServerWatermark", &R::PreviousServerWatermark, json::kOmitEmpty},
      json::Field{"idempotencyKey", &R::IdempotencyKey},
      json::Field{"sessions", &R::Sessions},
      json::Field{"messages", &R::Messages, json::kOmitEmpty},
      json::Field{"chunks", &R::Chunks},
      json::Field{"redactionFindings", &R::RedactionFindings},
  };
}

constexpr auto JsonFields(const BatchAccepted*) {
  using R = BatchAccepted;
  return std::tuple{
      json::Field{"accepted", &R::Accepted},
      json::Field{"serverWatermark", &R::ServerWatermark},
      json::Field{"appliedCount", &R::AppliedCount},
  };
}

constexpr auto JsonFields(const Snapshot*) {
  using R = Snapshot;
  return std::tuple{
      json::Field{"serverWatermark", &R::ServerWatermark},
      json::Field{"sessions", &R::Sessions},
      json::Field{"messages", &R::Messages, json::kOmitEmpty},
      json::Field{"chunks", &R::Chunks},
      json::Field{"redactionFindings", &R::RedactionFindings, json::kOmitEmpty},
      json::Field{"hasMore", &R::HasMore},
  };
}

}  // namespace strovia::syncmodel
