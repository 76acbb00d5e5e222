// Embeddings for search: the choice of embedder for a data directory, the
// query vector added to a search, and the chunk vectors stored beside the
// chunks. An absent embedder (nullptr) is an ordinary condition: the archive
// then simply does without vector search, and these calls do nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/llm/embedder.h"
#include "core/schema/schema.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/embeddings.h"

namespace strovia::retrieval {

// The value of an environment variable; "" when it is unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The embedder for a data directory, chosen by STROVIA_EMBEDDER (trimmed,
// lower-cased):
//  - "test" or "deterministic": the deterministic embedder with dimension
//    STROVIA_EMBED_DIMENSIONS (a trimmed decimal integer; 16 when unset,
//    blank, not a number, or below 1) and version STROVIA_EMBED_VERSION
//    (trimmed; "deterministic-local-v1" when blank);
//  - anything else, unset included: the local model installed in the data
//    directory, or nullptr when it cannot be opened (not installed, checksum
//    mismatch, unreadable manifest). That failure is not reported.
std::shared_ptr<const llm::Embedder> DataDirEmbedder(std::string_view data_dir);
// The same with the environment read through `env`.
std::shared_ptr<const llm::Embedder> DataDirEmbedder(std::string_view data_dir,
                                                     const EnvLookup& env);

struct QueryEmbedding {
  sqlite::SearchOptions Options;
  bool Added = false;  // whether Options carries a query vector
};

// Sets the options' EmbeddingVersion and QueryVector to the embedder's version
// and the vector of the query (embedded untrimmed). With no embedder, a query
// blank after trimming, or an embedder that returns no embedding, the options
// come back unchanged and Added is false. An embedding failure is returned as
// it is.
base::Result<QueryEmbedding> AddQueryEmbedding(const base::Context& ctx, std::string_view query,
                                               const llm::Embedder* embedder,
                                               sqlite::SearchOptions options);

// One row per chunk with a text that is not blank, embedded in one call,
// under the embedder's version; none without an embedder. Errors: "embed
// chunks: %w"; "embed chunks: got %d embeddings for %d chunks".
base::Result<std::vector<sqlite::ChunkEmbedding>> EmbedChunks(
    const base::Context& ctx, const llm::Embedder* embedder,
    const std::vector<schema::Chunk>& chunks);

// Embeds the chunks' texts (each trimmed; blank ones skipped) in one call and
// stores one vector per chunk under the embedder's version, all in one
// transaction. Nothing happens without an embedder or without a non-blank
// text. Errors: "store is required"; "embed chunks: %w"; "embed chunks: got
// %d embeddings for %d chunks"; the store's.
base::Status UpsertChunkEmbeddings(const base::Context& ctx, sqlite::Store* store,
                                   const llm::Embedder* embedder,
                                   const std::vector<schema::Chunk>& chunks);

}  // namespace strovia::retrieval
