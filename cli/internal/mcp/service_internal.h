// Steps shared by the local tools of the MCP service: redaction of archive
// texts, the session check, display titles and the result forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/mcp/results.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/redact/redact.h"
#include "core/retrieval/embeddings.h"
#include "core/schema/schema.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"

namespace strovia::mcp {
struct Service;
}

namespace strovia::mcp::internal {

// Each element through redact::RedactStandard, in order (an empty list stays
// empty and is written as null by the records).
std::vector<std::string> redactStrings(const std::vector<std::string>& texts);

// Loads the session: a missing one fails the tool with the store's not-found
// error.
base::Status requireSession(sqlite::Store& store, const std::string& session_id);

// The stored title when it is not blank, else the source session id.
std::string titleForSession(const schema::Session& session);

// UTC RFC 3339 with the fraction's trailing zeros dropped; "" for a year
// that RFC 3339 cannot write.
std::string TimeText(const base::Time& t);

// For each hit in order: its session required, then its session title and
// text redacted and its file paths and commands through redactStrings. The
// snippet is left as it is: the store makes it from the redacted text.
base::Result<std::vector<sqlite::SearchResult>> redactSearchResults(
    sqlite::Store& store, std::vector<sqlite::SearchResult> hits);

// Redacted hits as cited results (file paths and commands null when empty).
std::vector<SearchResult> mcpSearchResults(const std::vector<sqlite::SearchResult>& hits);

// The options with the query vector of the service's data directory
// embedder added, when there is one; a failure is "embed query: %w".
base::Result<sqlite::SearchOptions> withQueryEmbedding(const base::Context& ctx,
                                                       const Service& service,
                                                       std::string_view query,
                                                       sqlite::SearchOptions options);

// The process environment, or the service's lookup.
retrieval::EnvLookup EnvOrProcess(const retrieval::EnvLookup& env);

}  // namespace strovia::mcp::internal
