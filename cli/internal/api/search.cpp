/*
 * Answers a search request by turning its query parameters into store options, running the search
 * and shaping each session found into a JSON hit. handleSearch drives the work:
 * searchOptionsFromRequest checks the filters, the store searches, and HitOf loads the session
 * behind each result and converts its evidence through EvidenceOf. The helpers here return errors
 * and write no reply; handleSearch turns those errors into a 400 for what the request can change
 * and a 500 for other failures.
 */
#include "cli/internal/api/search.h"

#include <fmt/format.h>

#include "cli/internal/api/server.h"
#include "cli/internal/api/session_records.h"
#include "cli/internal/apiserve/query.h"
#include "cli/internal/apiserve/reply.h"
#include "core/base/search_time.h"
#include "core/base/text.h"
#include "core/searchcore/searchcore.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store.h"

namespace strovia::api {

using apiserve::firstQueryValue;
using apiserve::limitFromRequest;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;
using apiserve::writeJSON;

namespace {

constexpr int64_t kDefaultSearchLimit = 10;
// Limits the evidence, not the count: a session with five matching chunks reports a hitCount of 5
// beside three pieces of evidence.
constexpr int64_t kEvidencePerSession = 3;

// The parsed enumeration value, or "unknown <kind> \"<value>\"".
base::Result<std::string> ParseKind(std::string_view value, std::string_view kind,
                                    base::Result<std::string> (*parse)(std::string_view)) {
  // No value means no filter, so the parser is not asked.
  if (value.empty()) return std::string();
  auto parsed = parse(value);
  // The parser's own error is dropped in favour of one wording shared by the three filters.
  // Quoting escapes the value, so b"ad is reported as "b\"ad".
  if (!parsed) return base::Fail(base::Errorf("unknown {} {}", kind, base::Quote(value)));
  return *parsed;
}

// Paths and commands are redacted here, unlike the snippet; passing them on raw could put secrets
// into the reply.
searchEvidenceDTO EvidenceOf(const sqlite::SearchEvidence& e) {
  return searchEvidenceDTO{
      e.ChunkID,
      std::string(base::TrimSpace(e.Snippet)),  // redacted by the store
      std::to_string(e.MsgStart) + "-" + std::to_string(e.MsgEnd),
      redactedList(e.FilePaths),
      redactedList(e.Commands),
  };
}

// Reads the store again for each result. A session that cannot be loaded or titled fails its hit,
// and with it the whole search.
base::Result<searchHitDTO> HitOf(sqlite::Store& store, const sqlite::SessionSearchResult& result) {
  schema::Session session = TRY(store.GetSession(result.SessionID));
  searchHitDTO hit;
  hit.id = session.ID;
  hit.sessionId = result.SessionID;
  hit.source = session.SourceType;
  auto updated = base::FormatRFC3339Nano(session.UpdatedAt.UTC());
  // A time that cannot be formatted leaves the field empty rather than failing the search.
  hit.updatedAt = updated ? *updated : "";
  hit.hitCount = result.HitCount;
  hit.title = TRY(displayTitle(store, session));
  for (const sqlite::SearchEvidence& e : result.Evidence) {
    hit.evidence.push_back(EvidenceOf(e));
  }
  // Copied from the converted list, not from result, so the hit repeats the trimmed snippet of its
  // first evidence.
  if (!hit.evidence.empty()) {
    hit.id = hit.evidence.front().chunkId;
    hit.snippet = hit.evidence.front().snippet;
    hit.range = hit.evidence.front().range;
  }
  return hit;
}

}  // namespace

// In each list of keys the first one with a non-blank value wins: a blank file_path yields to
// file. TRY returns at the first failure, so the order of the statements decides which error a
// request with several bad filters gets.
base::Result<sqlite::SearchOptions> searchOptionsFromRequest(const Request& r) {
  sqlite::SearchOptions o;
  o.Limit = limitFromRequest(r, kDefaultSearchLimit);
  o.AccountHint = firstQueryValue(r.query, {"account_hint", "account"});
  o.MachineID = firstQueryValue(r.query, {"machine_id", "machine"});
  o.Command = firstQueryValue(r.query, {"command"});
  o.FilePath = firstQueryValue(r.query, {"file_path", "file"});
  o.SourceType = TRY(ParseKind(firstQueryValue(r.query, {"source", "source_type"}), "source type",
                               schema::ParseSourceType));
  o.ChunkType = TRY(ParseKind(firstQueryValue(r.query, {"type", "chunk_type"}), "chunk type",
                              schema::ParseChunkType));
  o.Risk = TRY(ParseKind(firstQueryValue(r.query, {"risk"}), "risk level", schema::ParseRiskLevel));
  if (std::string from = firstQueryValue(r.query, {"from"}); !from.empty()) {
    auto t = base::ParseSearchTime(from, false);
    if (!t) return base::Fail(base::Wrap(t.error(), "from"));
    o.From = *t;
  }
  if (std::string to = firstQueryValue(r.query, {"to"}); !to.empty()) {
    // With true a bare date means the end of its day, so from and to may name the same day.
    auto t = base::ParseSearchTime(to, true);
    if (!t) return base::Fail(base::Wrap(t.error(), "to"));
    o.To = *t;
  }
  // The archive refuses such a range too, but as a failure of its own.
  if (!o.From.IsZero() && !o.To.IsZero() && o.To.Before(o.From)) {
    return base::Fail(base::NewError("to date cannot be before from date"));
  }
  return o;
}

void handleSearch(const Server& s, Request& r, ResponseWriter& w) {
  sqlite::Store* store = requireStore(s, w);
  // requireStore has already written the 500 reply.
  if (store == nullptr) return;
  const std::string query(base::TrimSpace(r.QueryValue("q")));
  if (query.empty()) {
    writeJSON(w, 200, searchResponse{});
    return;
  }
  auto options = searchOptionsFromRequest(r);
  if (!options) {
    writeError(w, 400, options.error().message());
    return;
  }
  // A query of nothing but symbols or punctuation has no word to look for:
  // that is the request's fault, not the archive's.
  if (auto match = searchcore::FTS5Query(query); !match) {
    writeError(w, 400, match.error().message());
    return;
  }
  // The store gets the query text itself; the expression made above served only as a check.
  auto results = sqlite::SearchSessionsWithOptions(*store, query, kEvidencePerSession, *options);
  if (!results) {
    // A query that asks more of the index than a search may do is the
    // request's to change.
    const bool too_costly = base::Is(results.error(), sqlite::ErrSearchBudget);
    writeError(w, too_costly ? 400 : 500, results.error().message());
    return;
  }
  // Collected in full before anything is written, so a hit that fails late can still turn the
  // reply into a 500.
  searchResponse out;
  out.hits.reserve(results->size());
  for (const sqlite::SessionSearchResult& result : *results) {
    auto hit = HitOf(*store, result);
    if (!hit) {
      writeError(w, 500, hit.error().message());
      return;
    }
    out.hits.push_back(std::move(*hit));
  }
  writeJSON(w, 200, out);
}

}  // namespace strovia::api
