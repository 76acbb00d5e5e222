// The secrets of each stored chunk, decided on the whole messages it was
// cut from and recorded when the chunk is written, so that every path out
// redacts a chunk (and what was taken from it) alike without scanning it
// again. A chunk without a record (written by an older version, or whose
// messages changed since) has its secrets decided when it is read.
//
// The records follow the rows they were made from by triggers: deleting or
// rewriting a chunk's text, or changing a message's text, drops the records
// concerned, whoever writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact/redact.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite::internal {

// Creates the record table and its triggers (idempotent).
base::Status MigrateChunkSecrets(Conn& conn);

// Records the secrets of `chunks`, just written in the caller's transaction
// after their messages.
base::Status RecordChunkSecrets(Conn& conn, const std::vector<schema::Chunk>& chunks);

// What a chunk's secrets are decided on.
struct ChunkRef {
  std::string_view id;
  std::string_view session_id;
  int64_t msg_start = 0;
  int64_t msg_end = 0;
  std::string_view text;
};

// Reads chunks' secrets on one connection, within the caller's read.
class ChunkSecrets {
 public:
  explicit ChunkSecrets(Conn& conn) : conn_(conn) {}
  // Merged findings of the chunk's text.
  base::Result<std::vector<redact::Finding>> Of(const ChunkRef& chunk);

  // The chunk text and what was taken from it, as they may leave the
  // archive: secrets replaced by markers, symbols that hold any part of a
  // secret left out.
  struct Shown {
    std::string text;
    std::vector<std::string> symbols, file_paths, commands;
  };
  static Shown Apply(std::string_view text, const std::vector<redact::Finding>& findings,
                     const std::vector<std::string>& symbols,
                     const std::vector<std::string>& file_paths,
                     const std::vector<std::string>& commands);

  struct Message {
    std::string text;
    std::vector<redact::Finding> findings;
    size_t next_at = 0;  // where the next part of it is looked for first
  };

 private:
  Conn& conn_;
  std::string session_;             // whose messages `messages_` holds
  std::map<int64_t, Message> messages_;  // by seq
  // Chunks come in the order they were cut (as written), so each part of a
  // long message is looked for after the one before.
  bool in_order_ = false;
  friend base::Result<std::vector<redact::Finding>> DecideChunkSecrets(ChunkSecrets&,
                                                                       const ChunkRef&);
  friend base::Status RecordChunkSecrets(Conn&, const std::vector<schema::Chunk>&);
};

// The findings of a chunk decided on its messages now.
base::Result<std::vector<redact::Finding>> DecideChunkSecrets(ChunkSecrets& reader,
                                                              const ChunkRef& chunk);

}  // namespace strovia::sqlite::internal
