// The archive-reading tools of the MCP service: search, session summary,
// continuation pack and risky events.
#include <utility>

#include "cli/internal/mcp/arguments.h"
#include "cli/internal/mcp/service.h"
#include "cli/internal/mcp/service_internal.h"
#include "core/base/search_time.h"
#include "core/base/text.h"
#include "core/continuation/continuation.h"
#include "core/llm/starter_questions.h"
#include "core/retrieval/embeddings.h"
#include "core/searchcore/searchcore.h"
#include "core/store/search/search.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/risk_events.h"

namespace strovia::mcp {

using internal::redactStrings;
using internal::requireSession;

namespace {

base::Status RequireStore(const sqlite::Store* store) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  return base::Ok();
}

// The filters of "search_sessions", checked in the order source type, chunk
// type, risk, from, to.
base::Result<sqlite::SearchOptions> searchOptionsFromInput(const json::Node& arguments) {
  sqlite::SearchOptions o;
  o.Limit = intArg(arguments, "limit", 10);
  o.AccountHint = firstStringArg(arguments, {"account_hint", "account"});
  o.MachineID = firstStringArg(arguments, {"machine_id", "machine"});
  o.Command = stringArg(arguments, "command");
  o.FilePath = firstStringArg(arguments, {"file_path", "file"});
  if (std::string source = firstStringArg(arguments, {"source", "source_type"}); !source.empty()) {
    o.SourceType = TRY(schema::ParseSourceType(source));
  }
  if (std::string type = firstStringArg(arguments, {"type", "chunk_type"}); !type.empty()) {
    o.ChunkType = TRY(schema::ParseChunkType(type));
  }
  if (std::string risk = stringArg(arguments, "risk"); !risk.empty()) {
    o.Risk = TRY(schema::ParseRiskLevel(risk));
  }
  if (std::string from = stringArg(arguments, "from"); !from.empty()) {
    auto t = base::ParseSearchTime(from, false);
    if (!t) return base::Fail(base::Wrap(t.error(), "from"));
    o.From = *t;
  }
  if (std::string to = stringArg(arguments, "to"); !to.empty()) {
    auto t = base::ParseSearchTime(to, true);
    if (!t) return base::Fail(base::Wrap(t.error(), "to"));
    o.To = *t;
  }
  return o;
}

}  // namespace

namespace internal {

base::Result<sqlite::SearchOptions> withQueryEmbedding(const base::Context& ctx,
                                                       const Service& service,
                                                       std::string_view query,
                                                       sqlite::SearchOptions options) {
  // Refused before the embedder sees it: a query past the bounds would
  // cost it as much as the search.
  TRY(searchcore::FTS5Query(query));
  auto embedder = retrieval::DataDirEmbedder(service.DataDir, EnvOrProcess(service.Env));
  auto added = retrieval::AddQueryEmbedding(ctx, query, embedder.get(), std::move(options));
  if (!added) return base::Fail(base::Wrap(added.error(), "embed query"));
  return std::move(added->Options);
}

}  // namespace internal

base::Result<SearchResponse> Service::searchSessions(const base::Context& ctx,
                                                     const json::Node& arguments) const {
  TRY(RequireStore(Store));
  std::string query = stringArg(arguments, "query");
  if (query.empty()) return base::Fail(base::NewError("query is required"));
  sqlite::SearchOptions options = TRY(searchOptionsFromInput(arguments));
  options = TRY(internal::withQueryEmbedding(ctx, *this, query, std::move(options)));
  std::vector<sqlite::SessionSearchResult> found =
      TRY(sqlite::SearchSessionsWithOptions(*Store, query, 3, options));

  SearchResponse out;
  out.Results.reserve(found.size());
  for (const sqlite::SessionSearchResult& s : found) {
    TRY(requireSession(*Store, s.SessionID));
    const redact::KnownSecrets known = TRY(sqlite::SessionSecrets(*Store, s.SessionID));
    SessionSearchResult r{
        .SessionID = s.SessionID,
        .Title = known.Redact(s.Title),
        .Source = s.SourceType,
        .UpdatedAt = internal::TimeText(s.UpdatedAt),
        .HitCount = s.HitCount,
        .BestScore = s.BestScore,
    };
    r.Evidence.reserve(s.Evidence.size());
    for (const sqlite::SearchEvidence& e : s.Evidence) {
      r.Evidence.push_back(SearchResult{
          .SessionID = s.SessionID,
          .ChunkID = e.ChunkID,
          .MsgStart = e.MsgStart,
          .MsgEnd = e.MsgEnd,
          .Snippet = e.Snippet,  // redacted by the store
          .Citation = citation(s.SessionID, e.MsgStart, e.MsgEnd),
          .FilePaths = redactStrings(e.FilePaths),
          .Commands = redactStrings(e.Commands),
      });
    }
    out.Results.push_back(std::move(r));
  }
  return out;
}

base::Result<SessionResponse> Service::getSession(const base::Context&,
                                                  const json::Node& arguments) const {
  TRY(RequireStore(Store));
  std::string id = stringArg(arguments, "id");
  if (id.empty()) return base::Fail(base::NewError("id is required"));
  schema::Session session = TRY(Store->GetSession(id));
  int64_t limit = approximateChunkLimit(intArg(arguments, "max_tokens", 2000));
  // Suggestions, like everything else here, read the chunks as shown.
  std::vector<schema::Chunk> shown = TRY(sqlite::ListChunks(*Store, session.ID, limit));
  TRY(Store->RedactChunks(shown));

  // A failure to list the risk events only costs the question they would
  // have suggested.
  auto events = sqlite::ListRiskEventsForSession(*Store, session.ID);
  std::vector<schema::Event> risk_events =
      events ? std::move(*events) : std::vector<schema::Event>{};

  const redact::KnownSecrets known = TRY(sqlite::SessionSecrets(*Store, session.ID));
  SessionResponse out{
      .SessionID = session.ID,
      .Title = known.Redact(internal::titleForSession(session)),
      .Source = session.SourceType,
      .Chunks = std::vector<SessionChunk>{},
      .Suggestions = llm::StarterQuestions(shown, risk_events, session),
      .Redacted = true,
  };
  out.Chunks->reserve(shown.size());
  for (const schema::Chunk& c : shown) {
    out.Chunks->push_back(SessionChunk{
        .ChunkID = known.Redact(c.ID),
        .MsgStart = c.MsgStart,
        .MsgEnd = c.MsgEnd,
        .Text = known.Redact(c.Text),
        .Citation = citation(c.SessionID, c.MsgStart, c.MsgEnd),
    });
  }
  return out;
}

base::Result<PackResponse> Service::createContinuationPack(const base::Context& ctx,
                                                           const json::Node& arguments) const {
  TRY(RequireStore(Store));
  std::string query = stringArg(arguments, "query");
  if (query.empty()) return base::Fail(base::NewError("query is required"));
  int64_t budget = intArg(arguments, "max_tokens", 4000);
  continuation::PackOptions options;
  options.Goal = query;
  options.Limit = approximateChunkLimit(budget);
  options.MaxTokens = budget;
  options.Project = firstStringArg(arguments, {"project", "project_path", "path"});
  continuation::ContinuationPack pack = TRY(continuation::Build(ctx, Store, options));

  PackResponse out{.Markdown = continuation::RenderMarkdown(pack)};
  out.Citations.reserve(pack.Items.size());
  for (const continuation::Item& item : pack.Items) out.Citations.push_back(item.Citation);
  return out;
}

namespace {

std::string eventCitation(const schema::Event& e) {
  if (auto it = e.Metadata.find("message_seq"); it != e.Metadata.end()) {
    std::string_view seq = base::TrimSpace(it->second);
    if (!seq.empty()) return fmt::format("{}:{}-{}", e.SessionID, seq, seq);
  }
  return fmt::format("{}:event:{}", e.SessionID, e.ID);
}

}  // namespace

base::Result<RiskEventsResponse> Service::findRiskyEvents(const base::Context&,
                                                          const json::Node& arguments) const {
  TRY(RequireStore(Store));
  base::Time since = TRY(sinceFromInput(arguments, Clock ? *Clock : base::SystemClock()));
  std::vector<schema::Event> events =
      TRY(sqlite::ListRiskEvents(*Store, since, intArg(arguments, "limit", 50)));

  RiskEventsResponse out;
  out.Events.reserve(events.size());
  sqlite::SessionSecretsCache secrets(*Store);
  for (const schema::Event& e : events) {
    TRY(requireSession(*Store, e.SessionID));
    const redact::KnownSecrets& known = *TRY(secrets.For(e.SessionID));
    out.Events.push_back(RiskEvent{
        .SessionID = e.SessionID,
        .EventID = e.ID,
        .Type = e.Type,
        .Risk = e.Risk,
        .Command = known.Redact(e.Command),
        .FilePath = known.Redact(e.FilePath),
        .At = internal::TimeText(e.At),
        .Citation = eventCitation(e),
    });
  }
  return out;
}

}  // namespace strovia::mcp
