/*
 * Routes a named tool call to the cloud backend or to a local tool, and supplies redaction,
 * citation and session-check steps for archive results. Call settles the mode first: with a
 * backend set, two names reach it and their answers are scanned here before they are wrapped;
 * otherwise the name selects a member function that works on the store. Both ways end in a
 * ToolResult variant, which MarshalToolResult writes as JSON. redactSearchResults must run before
 * mcpSearchResults, which copies fields without scanning them.
 */
#include "cli/internal/mcp/service.h"

#include <cstdlib>
#include <utility>
#include <variant>

#include "cli/internal/mcp/service_internal.h"
#include "core/base/json/record.h"
#include "core/base/text.h"
#include "core/store/search/search.h"

namespace strovia::mcp {

namespace internal {

std::vector<std::string> redactStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(redact::RedactStandard(t));
  return out;
}

// TRY returns the store's error to the caller and drops the loaded session; only its existence
// matters here.
base::Status requireSession(sqlite::Store& store, const std::string& session_id) {
  TRY(store.GetSession(session_id));
  return base::Ok();
}

// Trimming only decides the choice: " x " is returned with its spaces. The result is not redacted,
// so a caller that shows it must do that.
std::string titleForSession(const schema::Session& session) {
  if (!base::TrimSpace(session.Title).empty()) return session.Title;
  return session.SourceSessionID;
}

std::string TimeText(const base::Time& t) {
  auto text = base::FormatRFC3339Nano(t.UTC());
  return text ? std::move(*text) : std::string();
}

base::Result<std::vector<sqlite::SearchResult>> redactSearchResults(
    sqlite::Store& store, std::vector<sqlite::SearchResult> hits) {
  // Remembers the last session's secrets, so neighbouring hits of one session share a load. Hits
  // of s1, s1, s2, s1 load three times.
  std::string known_session;
  redact::KnownSecrets known;
  for (sqlite::SearchResult& hit : hits) {
    // Checked for each hit before its texts are touched; one missing session fails the whole list
    // instead of dropping that hit.
    TRY(requireSession(store, hit.SessionID));
    if (hit.SessionID != known_session) {
      known = TRY(sqlite::SessionSecrets(store, hit.SessionID));
      known_session = hit.SessionID;
    }
    // Title and text are matched against the secrets gathered for this session, while paths and
    // commands go through the standard scanner.
    hit.SessionTitle = known.Redact(hit.SessionTitle);
    hit.Text = known.Redact(hit.Text);
    hit.FilePaths = redactStrings(hit.FilePaths);
    hit.Commands = redactStrings(hit.Commands);
  }
  return hits;
}

std::vector<SearchResult> mcpSearchResults(const std::vector<sqlite::SearchResult>& hits) {
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const sqlite::SearchResult& hit : hits) {
    out.push_back(SearchResult{
        .SessionID = hit.SessionID,
        .ChunkID = hit.ChunkID,
        .MsgStart = hit.MsgStart,
        .MsgEnd = hit.MsgEnd,
        .Snippet = hit.Snippet,
        .Citation = citation(hit.SessionID, hit.MsgStart, hit.MsgEnd),
        .FilePaths = hit.FilePaths,
        .Commands = hit.Commands,
    });
  }
  return out;
}

// An unset variable reads as "", so callers cannot tell it from an empty one. The null test is
// needed because a std::string must not be built from a null pointer.
retrieval::EnvLookup EnvOrProcess(const retrieval::EnvLookup& env) {
  if (env) return env;
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
}

}  // namespace internal

namespace {

// These names must match the ones Call compares in local mode. A local tool left out here would be
// reported as unknown in cloud mode instead of not cloud-backed.
constexpr std::string_view kLocalOnlyTools[] = {
    "create_continuation_pack", "find_risky_events", "ask", "get_project_memory", "capture_note",
};

bool IsLocalOnlyTool(std::string_view name) {
  for (std::string_view t : kLocalOnlyTools) {
    if (t == name) return true;
  }
  return false;
}

base::Error UnknownTool(std::string_view name) {
  return base::Errorf("unknown MCP tool {}", base::Quote(name));
}

// Whatever the cloud sent is scanned here like any archive text, so the
// results' "redacted" mark is true in cloud mode as well.
void redactCloudResults(std::vector<SessionSearchResult>& sessions) {
  for (SessionSearchResult& s : sessions) {
    s.Title = redact::RedactStandard(s.Title);
    // Strings are replaced in place; ids and citations are not touched, so they still point at the
    // same messages.
    for (SearchResult& e : s.Evidence) {
      e.Snippet = redact::RedactStandard(e.Snippet);
      e.FilePaths = internal::redactStrings(e.FilePaths);
      e.Commands = internal::redactStrings(e.Commands);
    }
  }
}

void redactCloudResults(SessionResponse& session) {
  session.Title = redact::RedactStandard(session.Title);
  // Absent chunks stay absent, which differs from an empty list.
  if (!session.Chunks) return;
  for (SessionChunk& c : *session.Chunks) c.Text = redact::RedactStandard(c.Text);
}

template <typename T>
base::Result<ToolResult> AsToolResult(base::Result<T> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return ToolResult(std::move(*r));
}

}  // namespace

base::Result<ToolResult> Service::Call(const base::Context& ctx, std::string_view name,
                                       const json::Node& arguments) const {
  // The one null check for local mode: the tools called below rely on it. When both Store and
  // Cloud are set, Cloud wins.
  if (!Cloud && Store == nullptr) return base::Fail(base::NewError("store is required"));
  if (Cloud) {
    if (name == "search_sessions") {
      auto found = Cloud->searchSessions(ctx, arguments);
      if (!found) return base::Fail(std::move(found.error()));
      redactCloudResults(*found);
      return ToolResult(SearchResponse{.Results = std::move(*found)});
    }
    if (name == "get_session") {
      auto session = Cloud->getSession(ctx, arguments);
      if (!session) return base::Fail(std::move(session.error()));
      redactCloudResults(*session);
      return ToolResult(std::move(*session));
    }
    if (IsLocalOnlyTool(name)) {
      return base::Fail(base::Errorf(
          "tool {} is not cloud-backed yet; use STROVIA_MCP_MODE=local for agent debugging",
          base::Quote(name)));
    }
    return base::Fail(UnknownTool(name));
  }
  if (name == "search_sessions") return AsToolResult(searchSessions(ctx, arguments));
  if (name == "get_session") return AsToolResult(getSession(ctx, arguments));
  if (name == "create_continuation_pack") {
    return AsToolResult(createContinuationPack(ctx, arguments));
  }
  if (name == "find_risky_events") return AsToolResult(findRiskyEvents(ctx, arguments));
  if (name == "ask") return AsToolResult(ask(ctx, arguments));
  if (name == "get_project_memory") return AsToolResult(getProjectMemory(ctx, arguments));
  if (name == "capture_note") return AsToolResult(captureNote(ctx, arguments));
  return base::Fail(UnknownTool(name));
}

base::Result<std::string> MarshalToolResult(const ToolResult& result, bool indent) {
  // The generic lambda is compiled for each alternative of the variant, so a new result type must
  // be one that json::Marshal accepts.
  return std::visit(
      [indent](const auto& record) -> base::Result<std::string> {
        return json::Marshal(record, json::WriteOptions{.indent = indent});
      },
      result);
}

}  // namespace strovia::mcp
