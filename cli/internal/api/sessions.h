// GET /api/sessions and GET /api/sessions/{id}: the archive's sessions for
// the desktop application, and one session with its conversation, timeline,
// risk events, suggested questions and resume controls. Captured texts are
// redacted (session_records.h); nothing is written to the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/api/session_controls.h"
#include "cli/internal/api/session_records.h"
#include "cli/internal/apiserve/http.h"

namespace strovia::api {

struct Server;

struct sessionsResponse {
  std::vector<sessionDTO> sessions;
};
constexpr auto JsonFields(const sessionsResponse*) {
  return std::tuple{json::Field{"sessions", &sessionsResponse::sessions}};
}

// The keys of sessionDTO, with "risks" counting the listed risk events, then
// the stored status.
struct sessionDetailDTO {
  std::string id;
  std::string title;
  std::string source;
  std::string accountHint;
  std::string machineId;
  std::string projectPath;
  std::string repoRemote;
  std::string branch;
  std::string updatedAt;
  int64_t messages = 0;
  int64_t risks = 0;
  std::string status;
};
constexpr auto JsonFields(const sessionDetailDTO*) {
  return std::tuple{
      json::Field{"id", &sessionDetailDTO::id},
      json::Field{"title", &sessionDetailDTO::title},
      json::Field{"source", &sessionDetailDTO::source},
      json::Field{"accountHint", &sessionDetailDTO::accountHint, json::kOmitEmpty},
      json::Field{"machineId", &sessionDetailDTO::machineId, json::kOmitEmpty},
      json::Field{"projectPath", &sessionDetailDTO::projectPath, json::kOmitEmpty},
      json::Field{"repoRemote", &sessionDetailDTO::repoRemote, json::kOmitEmpty},
      json::Field{"branch", &sessionDetailDTO::branch, json::kOmitEmpty},
      json::Field{"updatedAt", &sessionDetailDTO::updatedAt},
      json::Field{"messages", &sessionDetailDTO::messages},
      json::Field{"risks", &sessionDetailDTO::risks},
      json::Field{"status", &sessionDetailDTO::status},
  };
}

struct sessionMessageDTO {
  std::string id;
  int64_t seq = 0;
  std::string role;
  std::string text;  // redacted
  std::string createdAt;
  std::string citation;  // "<session>:<seq>-<seq>"
};
constexpr auto JsonFields(const sessionMessageDTO*) {
  return std::tuple{
      json::Field{"id", &sessionMessageDTO::id},
      json::Field{"seq", &sessionMessageDTO::seq},
      json::Field{"role", &sessionMessageDTO::role},
      json::Field{"text", &sessionMessageDTO::text},
      json::Field{"createdAt", &sessionMessageDTO::createdAt},
      json::Field{"citation", &sessionMessageDTO::citation},
  };
}

struct sessionTimelineDTO {
  std::string id;
  std::string type;
  std::string text;  // redacted, then trimmed
  int64_t msgStart = 0;
  int64_t msgEnd = 0;
  std::string citation;                // "<session>:<msgStart>-<msgEnd>"
  std::vector<std::string> symbols;    // each redacted
  std::vector<std::string> filePaths;  // each redacted
  std::vector<std::string> commands;   // each redacted
};
constexpr auto JsonFields(const sessionTimelineDTO*) {
  return std::tuple{
      json::Field{"id", &sessionTimelineDTO::id},
      json::Field{"type", &sessionTimelineDTO::type},
      json::Field{"text", &sessionTimelineDTO::text},
      json::Field{"msgStart", &sessionTimelineDTO::msgStart},
      json::Field{"msgEnd", &sessionTimelineDTO::msgEnd},
      json::Field{"citation", &sessionTimelineDTO::citation},
      json::Field{"symbols", &sessionTimelineDTO::symbols},
      json::Field{"filePaths", &sessionTimelineDTO::filePaths},
      json::Field{"commands", &sessionTimelineDTO::commands},
  };
}

struct sessionDetailResponse {
  std::optional<sessionControlsDTO> controls;  // omitted when absent
  sessionDetailDTO session;
  std::vector<sessionMessageDTO> conversation;
  std::vector<sessionTimelineDTO> timeline;
  std::vector<riskEventDTO> risks;
  std::vector<std::string> suggestions;
  bool redacted = true;
};

// GET /api/sessions: "limit" (default 20), "per_source_limit", "full_archive"
// ("true" exactly: every session in id order).
void handleSessions(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
// GET /api/sessions/{id}: "limit" caps the timeline's chunks (default 100).
void handleSessionDetail(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

// The most recently updated sessions of each source type, at most `limit`
// each, newest first (ties: later start, then id).
std::vector<schema::Session> recentSessionsPerSource(std::vector<schema::Session> sessions,
                                                     int64_t limit);

constexpr auto JsonFields(const sessionDetailResponse*) {
  return std::tuple{
      json::Field{"controls", &sessionDetailResponse::controls, json::kOmitEmpty},
      json::Field{"session", &sessionDetailResponse::session},
      json::Field{"conversation", &sessionDetailResponse::conversation},
      json::Field{"timeline", &sessionDetailResponse::timeline},
      json::Field{"risks", &sessionDetailResponse::risks},
      json::Field{"suggestions", &sessionDetailResponse::suggestions},
      json::Field{"redacted", &sessionDetailResponse::redacted},
  };
}

}  // namespace strovia::api
