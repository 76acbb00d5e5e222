// GET /api/search: sessions whose chunks match a full-text query, with up to
// three redacted pieces of evidence each. A blank "q" gives no hits without
// looking at any other parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/apiserve/http.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/store/search/search.h"

namespace strovia::api {

struct Server;

struct searchEvidenceDTO {
  std::string chunkId;
  std::string snippet;                 // redacted, then trimmed
  std::string range;                   // "<msgStart>-<msgEnd>"
  std::vector<std::string> filePaths;  // each redacted
  std::vector<std::string> commands;   // each redacted
};
constexpr auto JsonFields(const searchEvidenceDTO*) {
  return std::tuple{
      json::Field{"chunkId", &searchEvidenceDTO::chunkId},
      json::Field{"snippet", &searchEvidenceDTO::snippet},
      json::Field{"range", &searchEvidenceDTO::range},
      json::Field{"filePaths", &searchEvidenceDTO::filePaths},
      json::Field{"commands", &searchEvidenceDTO::commands},
  };
}

struct searchHitDTO {
  std::string id;  // the first evidence's chunk id, else the session id
  std::string sessionId;
  std::string source;     // the source type as stored
  std::string updatedAt;  // UTC RFC 3339 with the fraction kept
  int64_t hitCount = 0;
  std::string title;    // displayTitle
  std::string snippet;  // the first evidence's, or ""
  std::string range;    // the first evidence's, or ""
  std::vector<searchEvidenceDTO> evidence;
};
constexpr auto JsonFields(const searchHitDTO*) {
  return std::tuple{
      json::Field{"id", &searchHitDTO::id},
      json::Field{"sessionId", &searchHitDTO::sessionId},
      json::Field{"source", &searchHitDTO::source},
      json::Field{"updatedAt", &searchHitDTO::updatedAt},
      json::Field{"hitCount", &searchHitDTO::hitCount},
      json::Field{"title", &searchHitDTO::title},
      json::Field{"snippet", &searchHitDTO::snippet},
      json::Field{"range", &searchHitDTO::range},
      json::Field{"evidence", &searchHitDTO::evidence},
  };
}

struct searchResponse {
  std::vector<searchHitDTO> hits;
};
constexpr auto JsonFields(const searchResponse*) {
  return std::tuple{json::Field{"hits", &searchResponse::hits}};
}

// GET /api/search. Bad options: 400 with their text.
void handleSearch(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

// The filters of a search request: "limit" (default 10), "account_hint" or
// "account", "machine_id" or "machine", "command", "file_path" or "file",
// "source" or "source_type", "type" or "chunk_type", "risk", "from", "to"
// (base::ParseSearchTime, "to" as the end of its day). Checked in the order
// source type, chunk type, risk, from, to; the first failure is returned
// ("unknown source type \"x\"", "from: ...").
base::Result<sqlite::SearchOptions> searchOptionsFromRequest(const apiserve::Request& r);

}  // namespace strovia::api
