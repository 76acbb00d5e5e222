// The "get_project_memory" tool: a short cited digest of what the archive
// holds about a project, named by path or repository fragments.
#include <set>
#include <utility>

#include "cli/internal/mcp/arguments.h"
#include "cli/internal/mcp/service.h"
#include "cli/internal/mcp/service_internal.h"
#include "core/base/text.h"
#include "core/redact/excerpt.h"
#include "core/store/search/search.h"
#include "core/store/tables/chunks.h"

namespace strovia::mcp {

namespace {

// Either text contains the other; an empty stored value never matches.
bool FragmentMatches(std::string_view stored, std::string_view fragment) {
  if (fragment.empty()) return true;
  if (stored.empty()) return false;
  std::string lowered = base::ToLower(stored);
  return base::Contains(lowered, fragment) || base::Contains(fragment, lowered);
}

std::vector<schema::Session> matchingProjectSessions(std::vector<schema::Session> sessions,
                                                     std::string_view project,
                                                     std::string_view repo) {
  const std::string p = base::ToLower(base::TrimSpace(project));
  const std::string r = base::ToLower(base::TrimSpace(repo));
  std::vector<schema::Session> kept;
  for (schema::Session& s : sessions) {
    if (FragmentMatches(s.ProjectPath, p) && FragmentMatches(s.RepoRemote, r)) {
      kept.push_back(std::move(s));
    }
  }
  return kept;
}

std::vector<sqlite::SearchResult> filterSearchResultsBySessions(
    std::vector<sqlite::SearchResult> hits, const std::vector<schema::Session>& sessions) {
  std::set<std::string_view> ids;
  for (const schema::Session& s : sessions) ids.insert(s.ID);
  std::vector<sqlite::SearchResult> kept;
  for (sqlite::SearchResult& hit : hits) {
    if (ids.contains(hit.SessionID)) kept.push_back(std::move(hit));
  }
  return kept;
}

std::string ScopeText(std::string_view project, std::string_view repo) {
  return std::string(base::TrimSpace(std::string(project) + " " + std::string(repo)));
}

ProjectMemoryResponse insufficientProjectMemory(std::string_view project, std::string_view repo) {
  std::string scope = ScopeText(project, repo);
  return ProjectMemoryResponse{
      .Markdown = fmt::format("Insufficient local context for {}.",
                              scope.empty() ? "requested project" : scope),
      .Citations = std::nullopt,
      .Items = std::nullopt,
      .InsufficientContext = true,
      .Redacted = true,
  };
}

base::Result<ProjectMemoryResponse> projectMemoryResponse(sqlite::Store& store,
                                                          std::string_view project,
                                                          std::string_view repo,
                                                          std::vector<sqlite::SearchResult> hits) {
  hits = TRY(internal::redactSearchResults(store, std::move(hits)));
  std::vector<std::string> citations;
  std::vector<ProjectMemoryItem> items;
  for (const sqlite::SearchResult& hit : hits) {
    schema::Session session = TRY(store.GetSession(hit.SessionID));
    std::string cited = citation(hit.SessionID, hit.MsgStart, hit.MsgEnd);
    citations.push_back(cited);
    items.push_back(ProjectMemoryItem{
        .SessionID = hit.SessionID,
        .ChunkID = hit.ChunkID,
        .Title = redact::RedactStandard(internal::titleForSession(session)),
        .Source = session.SourceType,
        .Snippet = hit.Snippet,
        .Citation = std::move(cited),
    });
  }

  std::string markdown = "Local project memory";
  if (std::string scope = ScopeText(project, repo); !scope.empty()) markdown += " for " + scope;
  markdown += ":\n";
  for (const ProjectMemoryItem& item : items) {
    markdown += fmt::format("- {} {}: {}\n", item.Title, item.Citation, item.Snippet);
  }
  return ProjectMemoryResponse{
      .Markdown = std::move(markdown),
      .Citations = std::move(citations),
      .Items = std::move(items),
      .InsufficientContext = false,
      .Redacted = true,
  };
}

}  // namespace

base::Result<ProjectMemoryResponse> Service::getProjectMemory(const base::Context&,
                                                              const json::Node& arguments) const {
  if (Store == nullptr) return base::Fail(base::NewError("store is required"));
  std::string project = firstStringArg(arguments, {"project_path", "path"});
  std::string repo = stringArg(arguments, "repo_remote");
  std::string query = stringArg(arguments, "query");
  if (project.empty() && repo.empty() && query.empty()) {
    return base::Fail(base::NewError("project_path, repo_remote, or query is required"));
  }

  std::vector<schema::Session> sessions =
      matchingProjectSessions(TRY(Store->ListSessions()), project, repo);
  if (sessions.empty() && query.empty()) return insufficientProjectMemory(project, repo);
  const int64_t limit = intArg(arguments, "limit", 8);

  std::vector<sqlite::SearchResult> hits;
  if (!query.empty()) {
    sqlite::SearchOptions options;
    options.Limit = limit;
    hits = TRY(sqlite::SearchChunksWithOptions(*Store, query, options));
    if (!sessions.empty()) hits = filterSearchResultsBySessions(std::move(hits), sessions);
  } else {
    for (const schema::Session& s : sessions) {
      std::vector<schema::Chunk> first = TRY(sqlite::ListChunks(*Store, s.ID, 1));
      TRY(Store->RedactChunks(first));
      for (schema::Chunk& c : first) {
        sqlite::SearchResult hit;
        hit.ChunkID = c.ID;
        hit.SessionID = c.SessionID;
        hit.Type = c.Type;
        hit.MsgStart = c.MsgStart;
        hit.MsgEnd = c.MsgEnd;
        hit.Snippet = std::string(base::TrimSpace(redact::RedactStandard(c.Text)));
        hit.Text = std::move(c.Text);
        hits.push_back(std::move(hit));
      }
      if (static_cast<int64_t>(hits.size()) >= limit) break;
    }
  }
  if (hits.empty()) return insufficientProjectMemory(project, repo);
  return projectMemoryResponse(*Store, project, repo, std::move(hits));
}

}  // namespace strovia::mcp
