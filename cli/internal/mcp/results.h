// The records that the "search_sessions" and "get_session" tools return, in
// local and in cloud mode alike, and the citation form they share. Each is
// written as a JSON object with the keys and in the order declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/json/record.h"

namespace strovia::mcp {

// One cited chunk hit.
struct SearchResult {
  std::string SessionID{};
  std::string ChunkID{};
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  std::string Snippet{};
  std::string Citation{};
  // Written as null, not [], when empty.
  std::vector<std::string> FilePaths{};
  std::vector<std::string> Commands{};
};

constexpr auto JsonFields(const SearchResult*) {
  return std::tuple{
      json::Field{"session_id", &SearchResult::SessionID},
      json::Field{"chunk_id", &SearchResult::ChunkID},
      json::Field{"msg_start", &SearchResult::MsgStart},
      json::Field{"msg_end", &SearchResult::MsgEnd},
      json::Field{"snippet", &SearchResult::Snippet},
      json::Field{"citation", &SearchResult::Citation},
      json::Field{"file_paths", &SearchResult::FilePaths, json::kNullWhenEmpty},
      json::Field{"commands", &SearchResult::Commands, json::kNullWhenEmpty},
  };
}

// One session with its best hits.
struct SessionSearchResult {
  std::string SessionID{};
  std::string Title{};
  std::string Source{};
  // RFC 3339 UTC text; empty when the session's update time is unknown (the
  // cloud's hits carry none).
  std::string UpdatedAt{};
  int64_t HitCount = 0;
  double BestScore = 0;
  std::vector<SearchResult> Evidence{};
};

constexpr auto JsonFields(const SessionSearchResult*) {
  return std::tuple{
      json::Field{"session_id", &SessionSearchResult::SessionID},
      json::Field{"title", &SessionSearchResult::Title},
      json::Field{"source", &SessionSearchResult::Source},
      json::Field{"updated_at", &SessionSearchResult::UpdatedAt},
      json::Field{"hit_count", &SessionSearchResult::HitCount},
      json::Field{"best_score", &SessionSearchResult::BestScore},
      json::Field{"evidence", &SessionSearchResult::Evidence},
  };
}

struct SearchResponse {
  std::vector<SessionSearchResult> Results{};  // [] when nothing matched
};

constexpr auto JsonFields(const SearchResponse*) {
  return std::tuple{json::Field{"results", &SearchResponse::Results}};
}

struct SessionChunk {
  std::string ChunkID{};
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  std::string Text{};
  std::string Citation{};
};

constexpr auto JsonFields(const SessionChunk*) {
  return std::tuple{
      json::Field{"chunk_id", &SessionChunk::ChunkID},
      json::Field{"msg_start", &SessionChunk::MsgStart},
      json::Field{"msg_end", &SessionChunk::MsgEnd},
      json::Field{"text", &SessionChunk::Text},
      json::Field{"citation", &SessionChunk::Citation},
  };
}

struct SessionResponse {
  std::string SessionID{};
  std::string Title{};
  std::string Source{};
  // nullopt (written null) only for a cloud session without messages; an
  // archive session without chunks is written [].
  std::optional<std::vector<SessionChunk>> Chunks{};
  std::vector<std::string> Suggestions{};
  bool Redacted = true;
};

constexpr auto JsonFields(const SessionResponse*) {
  return std::tuple{
      json::Field{"session_id", &SessionResponse::SessionID},
      json::Field{"title", &SessionResponse::Title},
      json::Field{"source", &SessionResponse::Source},
      json::Field{"chunks", &SessionResponse::Chunks},
      json::Field{"suggestions", &SessionResponse::Suggestions},
      json::Field{"redacted", &SessionResponse::Redacted},
  };
}

// The citation of a message range: "<session id>:<start>-<end>".
std::string citation(std::string_view session_id, int64_t msg_start, int64_t msg_end);

}  // namespace strovia::mcp
