// Chunks and the full-text index over them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::redact {
struct Finding;
}  // namespace strovia::redact

namespace strovia::sqlite {

// Inserts or replaces chunks by id, keeping each chunk's full-text row
// under the chunk's row id. All or nothing; an empty list does nothing.
base::Status UpsertChunks(Store& store, const std::vector<schema::Chunk>& chunks);
// The same, with the secrets of each chunk (at its index) as decided where
// the chunks were cut, so the writer need not scan them again. Secrets
// not given for every chunk are decided on the stored messages.
base::Status UpsertChunks(Store& store, const std::vector<schema::Chunk>& chunks,
                          std::span<const std::vector<redact::Finding>> secrets);

// The list and map columns of chunks and their secrets, encoded and the
// chunks checked by the thread that cut them, so that the archive's single
// writer only binds them. They hold for the chunks as they were when
// encoded: chunks cut again must be encoded again.
struct EncodedChunks {
  static constexpr size_t kColumnsPerChunk = 4;
  // Symbols, file paths, commands and metadata of each chunk.
  std::vector<std::string> Columns;
  // Each chunk's secrets as recorded; empty when not given for every chunk.
  std::vector<std::string> Secrets;
  // The chunks' check: "validate chunk %d: %w" for the first that fails.
  base::Status Valid;
};
EncodedChunks EncodeChunks(const std::vector<schema::Chunk>& chunks,
                           std::span<const std::vector<redact::Finding>> secrets);
// UpsertChunks with what was encoded of the chunks ahead (null, or encoded
// for another count of chunks: encoded and checked here).
base::Status UpsertChunks(Store& store, const std::vector<schema::Chunk>& chunks,
                          std::span<const std::vector<redact::Finding>> secrets,
                          const EncodedChunks* encoded);
// The chunks of a session by msg_start, msg_end, id; limit <= 0 means 20.
// The ids of the sessions of a source type that hold messages but no
// chunk (a write interrupted between the two), in id order.
base::Result<std::vector<std::string>> ListChunklessSessions(Store& store,
                                                             std::string_view source_type);
base::Result<std::vector<schema::Chunk>> ListChunks(Store& store, const std::string& session_id,
                                                    int64_t limit);
// Rebuilds the full-text rows under the chunks' row ids once per archive.
base::Status EnsureFTSAligned(Store& store);
// ErrNotFound (wrapped) when the setting was never written.
base::Result<int64_t> FTSAutomerge(Store& store);
base::Status SetFTSAutomerge(Store& store, int64_t value);
base::Status OptimizeFTS(Store& store);

}  // namespace strovia::sqlite
