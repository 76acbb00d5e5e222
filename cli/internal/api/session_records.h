// The session records of the local API and the rules they share with the
// dashboard: the session summary, the risk-event record, the display title,
// and the redaction of every captured text that the API returns.
//
// Captured texts (titles, message and chunk texts, snippets, symbols, file
// paths, commands, and the session fields taken from what the agent wrote:
// account hint, project path, remote, branch) pass through the standard
// secret scanner, as they do in the sync batch; ids, types, counts,
// citations, the source label, the machine id and the status are written as
// stored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/redact/known_secrets.h"
#include "core/redact/redact.h"
#include "core/schema/schema.h"

namespace strovia::sqlite {
class Store;
}

namespace strovia::api {

// One session in a list. Stored fields are omitted when empty.
struct sessionDTO {
  std::string id;
  std::string title;   // displayTitle
  std::string source;  // sessionSourceLabel
  std::string accountHint;
  std::string machineId;
  std::string projectPath;
  std::string repoRemote;
  std::string branch;
  std::string updatedAt;  // formatAPITime
  int64_t messages = 0;   // the stored message count
  int64_t risks = 0;      // events whose risk is neither empty nor "low"
};
constexpr auto JsonFields(const sessionDTO*) {
  return std::tuple{
      json::Field{"id", &sessionDTO::id},
      json::Field{"title", &sessionDTO::title},
      json::Field{"source", &sessionDTO::source},
      json::Field{"accountHint", &sessionDTO::accountHint, json::kOmitEmpty},
      json::Field{"machineId", &sessionDTO::machineId, json::kOmitEmpty},
      json::Field{"projectPath", &sessionDTO::projectPath, json::kOmitEmpty},
      json::Field{"repoRemote", &sessionDTO::repoRemote, json::kOmitEmpty},
      json::Field{"branch", &sessionDTO::branch, json::kOmitEmpty},
      json::Field{"updatedAt", &sessionDTO::updatedAt},
      json::Field{"messages", &sessionDTO::messages},
      json::Field{"risks", &sessionDTO::risks},
  };
}

struct riskEventDTO {
  std::string id;
  std::string sessionId;
  std::string type;
  std::string risk;
  std::string command;   // redacted
  std::string filePath;  // redacted
  std::string at;        // formatAPITime
  // "<session>:<seq>-<seq>" from the metadata "message_seq", else
  // "<session>:event:<event id>".
  std::string citation;
};
constexpr auto JsonFields(const riskEventDTO*) {
  return std::tuple{
      json::Field{"id", &riskEventDTO::id},
      json::Field{"sessionId", &riskEventDTO::sessionId},
      json::Field{"type", &riskEventDTO::type},
      json::Field{"risk", &riskEventDTO::risk},
      json::Field{"command", &riskEventDTO::command},
      json::Field{"filePath", &riskEventDTO::filePath},
      json::Field{"at", &riskEventDTO::at},
      json::Field{"citation", &riskEventDTO::citation, json::kOmitEmpty},
  };
}

// Element by element through redact::RedactStandard, and through `known`,
// the secrets found anywhere in the texts' session; the list keeps its
// length.
std::vector<std::string> redactedList(const std::vector<std::string>& texts,
                                      const redact::KnownSecrets& known = {});

// The summary of a session with the given display title and risk count; its
// captured fields are redacted.
sessionDTO sessionSummary(const schema::Session& session, std::string title, int64_t risks);

// The trimmed metadata "source_name" when not blank, else the label of the
// source type.
std::string sessionSourceLabel(const schema::Session& session);

// The display title: the stored title trimmed and redacted; else the first
// non-blank "user" message with its white space collapsed, redacted, and cut
// to 88 characters plus "…"; else the source session id. Fails only when the
// store's FirstUserMessageText does.
base::Result<std::string> displayTitle(sqlite::Store& store, const schema::Session& session);
// The same over messages already read (in sequence order).
std::string redactedSessionTitle(const redact::KnownSecrets& known,
                                 const std::vector<schema::Message>& messages,
                                 const schema::Session& session);

// The summaries of the sessions, in their order, with the risk counts
// (absent: 0). Fails when a title lookup fails.
base::Result<std::vector<sessionDTO>> sessionDTOs(
    sqlite::Store& store, const std::vector<schema::Session>& sessions,
    const std::map<std::string, int64_t>& risk_counts);
// Risk-event counts of the sessions, in one grouped query; sessions without
// risk events are absent.
base::Result<std::map<std::string, int64_t>> riskCountsForSessions(
    sqlite::Store& store, const std::vector<schema::Session>& sessions);

std::vector<riskEventDTO> riskEventDTOs(const std::vector<schema::Event>& events,
                                        const redact::KnownSecrets& known = {});
// As riskEventDTOs, after looking up each event's
// session once (a failed lookup fails the call).
base::Result<std::vector<riskEventDTO>> redactedRiskEventDTOs(
    sqlite::Store& store, const std::vector<schema::Event>& events);

}  // namespace strovia::api
