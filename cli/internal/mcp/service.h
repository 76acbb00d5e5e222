// The MCP tool service: runs one tool by name with its argument object,
// against the local archive (local mode) or the cloud copy of the sessions
// (cloud mode).
//
//   mcp::Service local{.Store = store.get(), .DataDir = data_dir};
//   mcp::ToolResult r = TRY(local.Call(ctx, "search_sessions", arguments));
//
//   mcp::Service cloud{.Cloud = mcp::CloudBackend{.Endpoint = e, .Token = t}};
//
// Cloud mode is taken whenever Cloud is set: "search_sessions" and
// "get_session" go to the cloud backend and the other tools are refused.
// Without either a store or a backend every call fails with "store is
// required".
//
// Everything a tool returns that comes from archive text (titles, snippets,
// chunk texts, commands, file paths) passes the "standard" secret scanner
// first, in cloud mode too, so that every result's "redacted" mark holds;
// ids, source types, risk levels, numbers and times are returned as stored.
// "capture_note" is the only tool that writes.
//
// The service keeps nothing between calls; calls arrive one at a time from
// the server and run on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/mcp/cloud.h"
#include "cli/internal/mcp/local_results.h"
#include "cli/internal/mcp/results.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/node.h"
#include "core/base/time.h"
#include "core/retrieval/embeddings.h"
#include "core/store/sqlite/store.h"

namespace strovia::mcp {

struct Service {
  // The archive (not owned; opened and closed by the command). Set in local
  // mode, null in cloud mode.
  sqlite::Store* Store = nullptr;
  // The data directory: where the query embedder is looked for.
  std::string DataDir{};
  // Set in cloud mode only.
  std::optional<CloudBackend> Cloud{};
  // The clock of note times and "since" bounds; null means the system clock.
  const base::Clock* Clock = nullptr;
  // Reads the embedder and answer-model variables (STROVIA_EMBEDDER,
  // OPENAI_API_KEY, ...); null means the process environment.
  retrieval::EnvLookup Env{};

  // Runs the tool named exactly `name` (no trimming, case-sensitive).
  // Failures end the call: "store is required", "unknown MCP tool %q",
  // "tool %q is not cloud-backed yet; use STROVIA_MCP_MODE=local for agent
  // debugging", and each tool's own.
  base::Result<ToolResult> Call(const base::Context& ctx, std::string_view name,
                                const json::Node& arguments) const;

  // The local tools; each REQUIRES Store. Their failures are the texts Call
  // passes on.

  // `query` required; filters `limit` (sessions, default 10), `source`,
  // `type`, `account_hint`, `machine_id`, `from`, `to`, `command`,
  // `file_path`, `risk`; a query vector when the data directory has an
  // embedder. Up to 3 cited pieces of evidence per session.
  base::Result<SearchResponse> searchSessions(const base::Context& ctx,
                                              const json::Node& arguments) const;
  // `id` required; the session's first chunks within `max_tokens` (default
  // 2000) and starter questions.
  base::Result<SessionResponse> getSession(const base::Context& ctx,
                                           const json::Node& arguments) const;
  // `query` required; a continuation pack within `max_tokens` (default 4000),
  // optionally of one `project`.
  base::Result<PackResponse> createContinuationPack(const base::Context& ctx,
                                                    const json::Node& arguments) const;
  // Events of risk medium or above since `since` (a duration) or `from`,
  // newest first, at most `limit` (default 50).
  base::Result<RiskEventsResponse> findRiskyEvents(const base::Context& ctx,
                                                   const json::Node& arguments) const;
  // `question` required: the cited redacted context of the question, answered
  // by the answer model when a key is configured and offline otherwise.
  base::Result<AskResponse> ask(const base::Context& ctx, const json::Node& arguments) const;
  // A cited digest of the sessions of a project path or repository, their
  // first chunks or the best hits for a query.
  base::Result<ProjectMemoryResponse> getProjectMemory(const base::Context& ctx,
                                                       const json::Node& arguments) const;
  // `note` required: stores the note as a one-message "import" session and
  // indexes it for search.
  base::Result<CaptureNoteResponse> captureNote(const base::Context& ctx,
                                                const json::Node& arguments) const;
};

}  // namespace strovia::mcp
