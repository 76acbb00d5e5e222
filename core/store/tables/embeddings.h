// Chunk embeddings, one per chunk and embedder version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/sqlite/not_found.h"
#include "core/store/sqlite/reader.h"

namespace strovia::sqlite {

struct ChunkEmbedding {
  std::string ChunkID;
  std::string SessionID;
  std::string Version;  // the embedder's version name
  int64_t Dimensions = 0;
  std::vector<float> Vector;
  base::Time CreatedAt;
};

// Inserts or replaces embeddings by (chunk id, version) in the caller's
// transaction, which a failure leaves with part of them written.
base::Status UpsertChunkEmbeddings(Tx& tx, const std::vector<ChunkEmbedding>& embeddings);
// The same as a write of its own (a unit of one).
base::Status UpsertChunkEmbeddings(Store& store, const std::vector<ChunkEmbedding>& embeddings);
// ErrNotFound (wrapped) when the chunk has no embedding of that version.
base::Result<ChunkEmbedding> GetChunkEmbedding(Reader read, const std::string& chunk_id,
                                               const std::string& version);

}  // namespace strovia::sqlite
