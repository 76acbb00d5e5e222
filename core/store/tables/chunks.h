// Chunks, and the secrets of the sessions they were cut from. The full-text
// index over them is core/store/layout/fts.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/redact/known_secrets.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/not_found.h"
#include "core/store/sqlite/reader.h"

namespace strovia::redact {
struct Finding;
}  // namespace strovia::redact

namespace strovia::sqlite {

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
// Inserts or replaces chunks by id in the caller's transaction, keeping
// each chunk's full-text row under the chunk's row id; a failure leaves
// part of the chunks written (roll it back, or ask it for a savepoint). An
// empty list does nothing. `secrets`: those of each chunk (at its index) as
// decided where the chunks were cut, so the writer need not scan them
// again; secrets not given for every chunk are decided on the stored
// messages. `encoded`: what was encoded of the chunks ahead (null, or
// encoded for another count of chunks: encoded and checked here).
base::Status UpsertChunks(Tx& tx, const std::vector<schema::Chunk>& chunks,
                          std::span<const std::vector<redact::Finding>> secrets = {},
                          const EncodedChunks* encoded = nullptr);
// The same as a write of its own (a unit of one): all or nothing.
base::Status UpsertChunks(Store& store, const std::vector<schema::Chunk>& chunks,
                          std::span<const std::vector<redact::Finding>> secrets = {},
                          const EncodedChunks* encoded = nullptr);
// The ids of the sessions of a source type that hold messages but no
// chunk (a write interrupted between the two), in id order.
base::Result<std::vector<std::string>> ListChunklessSessions(Reader read,
                                                             std::string_view source_type);
// The chunks of a session by msg_start, msg_end, id; limit <= 0 means 20.
base::Result<std::vector<schema::Chunk>> ListChunks(Reader read, const std::string& session_id,
                                                    int64_t limit);
// One page of a session's chunks, in the order they were stored, for a
// walk over every chunk of a session however many: at most `limit` chunks
// (<= 0 means 20) after the position `after` (0 for the first page).
struct ChunkPage {
  std::vector<schema::Chunk> Chunks;
  int64_t Next = 0;  // the position of the next page; past the last one when Chunks is short
};
base::Result<ChunkPage> ListChunkPage(Reader read, const std::string& session_id, int64_t after,
                                      int64_t limit);
// The values found as secrets anywhere in a session (its messages, as its
// chunks hold them, read from the secrets recorded beside them
// (chunk_secrets.cpp); its title; its events' commands). A value found as a
// secret in one place of a session is a secret wherever else the session
// holds it: a password assigned in one message and pasted bare in the next
// matches no rule the second time. Every text of the session that leaves the archive is
// redacted with them too (redact::KnownSecrets::Redact); chunks read
// through Store::RedactChunks and the search already are. A session
// without rows gives an empty set. Thread-safe.
base::Result<redact::KnownSecrets> SessionSecrets(Store& store, std::string_view session_id);

// SessionSecrets of each session asked for, read once: for a listing that
// crosses many sessions (risk events, search results) within one request.
// Not thread-safe.
class SessionSecretsCache {
 public:
  explicit SessionSecretsCache(Store& store) : store_(store) {}
  // Valid until the cache is destroyed.
  base::Result<const redact::KnownSecrets*> For(std::string_view session_id);

 private:
  Store& store_;
  std::map<std::string, redact::KnownSecrets, std::less<>> known_;
};

}  // namespace strovia::sqlite
