// The records that the local-only MCP tools return ("create_continuation_pack",
// "find_risky_events", "ask", "get_project_memory", "capture_note"), and the
// one result type of every tool call. Each record is written as a JSON object
// with the keys and in the order declared here. The search and session
// records shared with cloud mode are in results.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "cli/internal/mcp/results.h"
#include "core/base/error.h"
#include "core/base/json/record.h"

namespace strovia::mcp {

struct PackResponse {
  std::string Markdown{};
  std::vector<std::string> Citations{};
  bool Redacted = true;
};

constexpr auto JsonFields(const PackResponse*) {
  return std::tuple{
      json::Field{"markdown", &PackResponse::Markdown},
      json::Field{"citations", &PackResponse::Citations},
      json::Field{"redacted", &PackResponse::Redacted},
  };
}

// One risky event, without its text or its message.
struct RiskEvent {
  std::string SessionID{};
  std::string EventID{};
  std::string Type{};
  std::string Risk{};
  std::string Command{};   // left out of the object when empty
  std::string FilePath{};  // left out of the object when empty
  std::string At{};        // RFC 3339 UTC
  std::string Citation{};
};

constexpr auto JsonFields(const RiskEvent*) {
  return std::tuple{
      json::Field{"session_id", &RiskEvent::SessionID},
      json::Field{"event_id", &RiskEvent::EventID},
      json::Field{"type", &RiskEvent::Type},
      json::Field{"risk", &RiskEvent::Risk},
      json::Field{"command", &RiskEvent::Command, json::kOmitEmpty},
      json::Field{"file_path", &RiskEvent::FilePath, json::kOmitEmpty},
      json::Field{"at", &RiskEvent::At},
      json::Field{"citation", &RiskEvent::Citation},
  };
}

struct RiskEventsResponse {
  std::vector<RiskEvent> Events{};
  bool Redacted = true;
};

constexpr auto JsonFields(const RiskEventsResponse*) {
  return std::tuple{
      json::Field{"events", &RiskEventsResponse::Events},
      json::Field{"redacted", &RiskEventsResponse::Redacted},
  };
}

struct AskResponse {
  std::string Question{};
  std::string Markdown{};
  // Both null (nullopt) only in the insufficient-context answer given when no
  // archive chunk matched.
  std::optional<std::vector<std::string>> Citations{};
  std::optional<std::vector<SearchResult>> Context{};
  bool InsufficientContext = false;
  bool Redacted = true;
};

constexpr auto JsonFields(const AskResponse*) {
  return std::tuple{
      json::Field{"question", &AskResponse::Question},
      json::Field{"markdown", &AskResponse::Markdown},
      json::Field{"citations", &AskResponse::Citations},
      json::Field{"context", &AskResponse::Context},
      json::Field{"insufficient_context", &AskResponse::InsufficientContext},
      json::Field{"redacted", &AskResponse::Redacted},
  };
}

struct ProjectMemoryItem {
  std::string SessionID{};
  std::string ChunkID{};
  std::string Title{};  // redacted
  std::string Source{};
  std::string Snippet{};  // redacted
  std::string Citation{};
};

constexpr auto JsonFields(const ProjectMemoryItem*) {
  return std::tuple{
      json::Field{"session_id", &ProjectMemoryItem::SessionID},
      json::Field{"chunk_id", &ProjectMemoryItem::ChunkID},
      json::Field{"title", &ProjectMemoryItem::Title},
      json::Field{"source", &ProjectMemoryItem::Source},
      json::Field{"snippet", &ProjectMemoryItem::Snippet},
      json::Field{"citation", &ProjectMemoryItem::Citation},
  };
}

struct ProjectMemoryResponse {
  std::string Markdown{};
  // Both null (nullopt) only in the insufficient-context answer.
  std::optional<std::vector<std::string>> Citations{};
  std::optional<std::vector<ProjectMemoryItem>> Items{};
  bool InsufficientContext = false;
  bool Redacted = true;
};

constexpr auto JsonFields(const ProjectMemoryResponse*) {
  return std::tuple{
      json::Field{"markdown", &ProjectMemoryResponse::Markdown},
      json::Field{"citations", &ProjectMemoryResponse::Citations},
      json::Field{"items", &ProjectMemoryResponse::Items},
      json::Field{"insufficient_context", &ProjectMemoryResponse::InsufficientContext},
      json::Field{"redacted", &ProjectMemoryResponse::Redacted},
  };
}

struct CaptureNoteResponse {
  std::string SessionID{};
  std::string ChunkID{};
  std::string Citation{};
  int64_t Redactions = 0;  // always 0: the note is stored as written
  bool Redacted = true;
};

constexpr auto JsonFields(const CaptureNoteResponse*) {
  return std::tuple{
      json::Field{"session_id", &CaptureNoteResponse::SessionID},
      json::Field{"chunk_id", &CaptureNoteResponse::ChunkID},
      json::Field{"citation", &CaptureNoteResponse::Citation},
      json::Field{"redactions", &CaptureNoteResponse::Redactions},
      json::Field{"redacted", &CaptureNoteResponse::Redacted},
  };
}

// What one tool call returns: the record of the tool that ran.
using ToolResult = std::variant<SearchResponse, SessionResponse, PackResponse, RiskEventsResponse,
                                AskResponse, ProjectMemoryResponse, CaptureNoteResponse>;

// The result as JSON: compact by default, two-space indented without a final
// line feed with `indent` (the form `mcp call` prints and the server's text
// content carries). Fails only on a value JSON cannot hold (a non-finite
// score).
base::Result<std::string> MarshalToolResult(const ToolResult& result, bool indent);

}  // namespace strovia::mcp
