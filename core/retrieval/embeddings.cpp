/*
 * Turns text into vectors for both sides of a search: a query's vector goes into the search
 * options, and chunk vectors become rows for the store. The embedder comes from environment
 * settings or the data directory, and a null one passes through the later calls as "no vectors"
 * rather than as an error. Query options and chunk rows both take their version from the embedder
 * they are given, so both sides need embedders of the same version for the labels to agree.
 */
#include "core/retrieval/embeddings.h"

#include <cstdlib>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/llm/deterministic_embedder.h"
#include "core/llm/local_model.h"
#include "core/store/search/search.h"
#include "core/store/tables/embeddings.h"

namespace strovia::retrieval {

namespace {

constexpr int64_t kDefaultDimensions = 16;
constexpr std::string_view kDefaultVersion = "deterministic-local-v1";

// Building a std::string from a null pointer is undefined, so an unset variable becomes "" here.
std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::shared_ptr<const llm::Embedder> DataDirEmbedder(std::string_view data_dir) {
  return DataDirEmbedder(data_dir, ProcessEnv);
}

std::shared_ptr<const llm::Embedder> DataDirEmbedder(std::string_view data_dir,
                                                     const EnvLookup& env) {
  const std::string kind = base::ToLower(base::TrimSpace(env("STROVIA_EMBEDDER")));
  if (kind == "test" || kind == "deterministic") {
    // Two fallbacks are needed: "abc" does not parse and takes the default through value_or, while
    // "0" and "-3" parse and are replaced by the range check below.
    int64_t dims = base::ParseInt(base::TrimSpace(env("STROVIA_EMBED_DIMENSIONS")))
                       .value_or(kDefaultDimensions);
    if (dims <= 0) dims = kDefaultDimensions;
    std::string version(base::TrimSpace(env("STROVIA_EMBED_VERSION")));
    if (version.empty()) version = kDefaultVersion;
    return std::make_shared<llm::DeterministicEmbedder>(
        llm::NewDeterministicEmbedder(version, dims));
  }
  // A missing or broken installation only means no vector search.
  auto local = llm::OpenLocalModelEmbedder(data_dir);
  if (!local) return nullptr;
  return std::make_shared<llm::LocalModelEmbedder>(std::move(*local));
}

base::Result<QueryEmbedding> AddQueryEmbedding(const base::Context& ctx, std::string_view query,
                                               const llm::Embedder* embedder,
                                               sqlite::SearchOptions options) {
  if (embedder == nullptr || base::TrimSpace(query).empty()) {
    return QueryEmbedding{std::move(options), false};
  }
  auto embedded = TRY(embedder->EmbedTexts(ctx, {std::string(query)}));
  if (embedded.empty()) return QueryEmbedding{std::move(options), false};
  // Version and vector are set together, and only once a vector exists, so the early returns leave
  // an EmbeddingVersion the caller had already set.
  options.EmbeddingVersion = embedder->Version();
  options.QueryVector = std::move(embedded.front().Vector);
  return QueryEmbedding{std::move(options), true};
}

base::Result<std::vector<sqlite::ChunkEmbedding>> EmbedChunks(
    const base::Context& ctx, const llm::Embedder* embedder,
    const std::vector<schema::Chunk>& chunks) {
  if (embedder == nullptr) return std::vector<sqlite::ChunkEmbedding>();
  std::vector<std::string> texts;
  // Runs parallel to texts, since skipped blanks shift the positions: for chunks c1, blank c2, c3,
  // texts[1] belongs to c3. The pointers refer into the caller's vector and are not kept after the
  // call.
  std::vector<const schema::Chunk*> owners;
  for (const schema::Chunk& c : chunks) {
    std::string_view text = base::TrimSpace(c.Text);
    if (text.empty()) continue;
    texts.emplace_back(text);
    owners.push_back(&c);
  }
  if (texts.empty()) return std::vector<sqlite::ChunkEmbedding>();

  auto vectors = embedder->EmbedTexts(ctx, texts);
  if (!vectors) return base::Fail(base::Wrap(vectors.error(), "embed chunks"));
  // The loop below pairs vectors with owners by index, so a short result would be read past its
  // end.
  if (vectors->size() != texts.size()) {
    return base::Fail(base::Errorf("embed chunks: got {} embeddings for {} chunks", vectors->size(),
                                   texts.size()));
  }
  const std::string version = embedder->Version();
  const int64_t dims = embedder->Dimensions();
  const base::Time now = base::Now().UTC();
  std::vector<sqlite::ChunkEmbedding> rows;
  rows.reserve(owners.size());
  for (size_t i = 0; i < owners.size(); ++i) {
    sqlite::ChunkEmbedding row;
    row.ChunkID = owners[i]->ID;
    row.SessionID = owners[i]->SessionID;
    row.Version = version;
    row.Dimensions = dims;
    row.Vector = std::move((*vectors)[i].Vector);
    row.CreatedAt = now;
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Status UpsertChunkEmbeddings(const base::Context& ctx, sqlite::Store* store,
                                   const llm::Embedder* embedder,
                                   const std::vector<schema::Chunk>& chunks) {
  // Checked before embedding, so a null store is an error even when there is nothing to embed, and
  // no model time is spent first.
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  auto rows = TRY(EmbedChunks(ctx, embedder, chunks));
  if (rows.empty()) return base::Ok();
  return sqlite::UpsertChunkEmbeddings(*store, rows);
}

}  // namespace strovia::retrieval
