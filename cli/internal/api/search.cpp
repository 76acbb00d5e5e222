#include "cli/internal/api/search.h"

#include <fmt/format.h>

#include "cli/internal/api/server.h"
#include "cli/internal/api/session_records.h"
#include "cli/internal/apiserve/query.h"
#include "cli/internal/apiserve/reply.h"
#include "core/base/text.h"
#include "core/searchcore/searchcore.h"
#include "core/store/sqlite/store.h"

namespace strovia::api {

using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::firstQueryValue;
using apiserve::limitFromRequest;
using apiserve::writeError;
using apiserve::writeJSON;

namespace {

constexpr int64_t kDefaultSearchLimit = 10;
constexpr int64_t kEvidencePerSession = 3;
constexpr base::Duration kLastNanosecondOfDay = 86'399'999'999'999;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A calendar date written exactly YYYY-MM-DD, at midnight UTC.
std::optional<base::Time> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = kDays[*month - 1] + (*month == 2 && IsLeap(*year) ? 1 : 0);
  if (*day > days) return std::nullopt;
  return base::Time::FromCivil(base::Time::Civil{*year, *month, *day, 0, 0, 0, 0}, 0);
}

// The parsed enumeration value, or "unknown <kind> \"<value>\"".
base::Result<std::string> ParseKind(std::string_view value, std::string_view kind,
                                    base::Result<std::string> (*parse)(std::string_view)) {
  if (value.empty()) return std::string();
  auto parsed = parse(value);
  if (!parsed) return base::Fail(base::Errorf("unknown {} {}", kind, base::Quote(value)));
  return *parsed;
}

searchEvidenceDTO EvidenceOf(const sqlite::SearchEvidence& e, const redact::Scanner& scanner) {
  return searchEvidenceDTO{
      e.ChunkID,
      std::string(base::TrimSpace(e.Snippet)),  // redacted by the store
      std::to_string(e.MsgStart) + "-" + std::to_string(e.MsgEnd),
      redactedList(e.FilePaths, scanner),
      redactedList(e.Commands, scanner),
  };
}

base::Result<searchHitDTO> HitOf(sqlite::Store& store, const sqlite::SessionSearchResult& result,
                                 const redact::Scanner& scanner) {
  schema::Session session = TRY(store.GetSession(result.SessionID));
  searchHitDTO hit;
  hit.id = session.ID;
  hit.sessionId = result.SessionID;
  hit.source = session.SourceType;
  auto updated = base::FormatRFC3339Nano(session.UpdatedAt.UTC());
  hit.updatedAt = updated ? *updated : "";
  hit.hitCount = result.HitCount;
  hit.title = TRY(displayTitleWithScanner(store, session, scanner));
  for (const sqlite::SearchEvidence& e : result.Evidence) {
    hit.evidence.push_back(EvidenceOf(e, scanner));
  }
  if (!hit.evidence.empty()) {
    hit.id = hit.evidence.front().chunkId;
    hit.snippet = hit.evidence.front().snippet;
    hit.range = hit.evidence.front().range;
  }
  return hit;
}

}  // namespace

base::Result<base::Time> parseSearchTime(std::string_view text, bool end_of_day) {
  if (auto instant = base::ParseRFC3339(text)) return *instant;
  std::optional<base::Time> day = ParseDate(text);
  if (!day) return base::Fail(base::NewError("expected RFC3339 timestamp or YYYY-MM-DD date"));
  return end_of_day ? day->Add(kLastNanosecondOfDay) : *day;
}

base::Result<sqlite::SearchOptions> searchOptionsFromRequest(const Request& r) {
  sqlite::SearchOptions o;
  o.Limit = limitFromRequest(r, kDefaultSearchLimit);
  o.AccountHint = firstQueryValue(r.query, {"account_hint", "account"});
  o.MachineID = firstQueryValue(r.query, {"machine_id", "machine"});
  o.Command = firstQueryValue(r.query, {"command"});
  o.FilePath = firstQueryValue(r.query, {"file_path", "file"});
  o.SourceType = TRY(ParseKind(firstQueryValue(r.query, {"source", "source_type"}),
                               "source type", schema::ParseSourceType));
  o.ChunkType = TRY(ParseKind(firstQueryValue(r.query, {"type", "chunk_type"}), "chunk type",
                              schema::ParseChunkType));
  o.Risk = TRY(ParseKind(firstQueryValue(r.query, {"risk"}), "risk level", schema::ParseRiskLevel));
  if (std::string from = firstQueryValue(r.query, {"from"}); !from.empty()) {
    auto t = parseSearchTime(from, false);
    if (!t) return base::Fail(base::Wrap(t.error(), "from"));
    o.From = *t;
  }
  if (std::string to = firstQueryValue(r.query, {"to"}); !to.empty()) {
    auto t = parseSearchTime(to, true);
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
  auto results = store->SearchSessionsWithOptions(query, kEvidencePerSession, *options);
  if (!results) {
    writeError(w, 500, results.error().message());
    return;
  }
  const redact::Scanner& scanner = redact::StandardScanner();
  searchResponse out;
  out.hits.reserve(results->size());
  for (const sqlite::SessionSearchResult& result : *results) {
    auto hit = HitOf(*store, result, scanner);
    if (!hit) {
      writeError(w, 500, hit.error().message());
      return;
    }
    out.hits.push_back(std::move(*hit));
  }
  writeJSON(w, 200, out);
}

}  // namespace strovia::api
