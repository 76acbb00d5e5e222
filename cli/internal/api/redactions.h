// POST /api/redactions/{id}/acknowledge: marks a stored redaction finding
// "acked", whatever its status was, and returns it. The body is never read.
#pragma once

#include <string>

#include "cli/internal/apiserve/http.h"
#include "core/base/json/record.h"

namespace strovia::api {

struct Server;

struct redactionDTO {
  std::string id;
  std::string sessionId;
  std::string ruleId;
  std::string severity;
  std::string status;
  std::string createdAt;  // formatAPITime
};
constexpr auto JsonFields(const redactionDTO*) {
  return std::tuple{
      json::Field{"id", &redactionDTO::id},
      json::Field{"sessionId", &redactionDTO::sessionId},
      json::Field{"ruleId", &redactionDTO::ruleId},
      json::Field{"severity", &redactionDTO::severity},
      json::Field{"status", &redactionDTO::status},
      json::Field{"createdAt", &redactionDTO::createdAt},
  };
}

// 404 "redaction finding not found" for a blank or unknown id.
void handleAcknowledgeRedaction(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

}  // namespace strovia::api
