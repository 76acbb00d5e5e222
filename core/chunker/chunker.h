// Cuts the messages of one session into the chunks that the archive indexes
// for full-text and vector search. Short conversational turns are gathered
// into one chunk; commands, diffs, errors and long turns get chunks of their
// own, long texts split at natural cut points with an overlap.
//
// Pure and deterministic: reads no files, keeps no state, never fails, and is
// safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/schema.h"

namespace strovia::chunker {

struct ChunkOptions {
  // Largest chunk text in bytes. Greater than 0 turns grouping off and makes
  // every non-blank message its own chunk(s).
  int64_t MaxChars = 0;
  // Largest estimated token count of a turn that may join a group (default
  // 2000 when MaxChars is 0 or less); the byte limit is then 4 times this.
  int64_t MaxTokens = 0;
  // Overlap between consecutive parts of a split text, in estimated tokens
  // (default 120 when grouping is on; a negative value means 0 otherwise).
  int64_t OverlapTokens = 0;
};

// The chunks of `messages` (in their stored order) for `session`; only the
// session's ID and the messages' ID, Seq, Role and Text are used. Empty when
// no message has non-blank text.
std::vector<schema::Chunk> FromMessages(const schema::Session& session,
                                        const std::vector<schema::Message>& messages,
                                        const ChunkOptions& options = {});

// The steps of FromMessages, exposed for tests and for callers that classify
// single texts. SplitText returns views into `text`.
std::string ClassifyMessage(std::string_view text);
std::vector<std::string_view> SplitText(std::string_view text, int64_t limit, int64_t overlap);
int64_t EstimateTokens(std::string_view text);
std::vector<std::string> ExtractFilePaths(std::string_view text);
std::vector<std::string> ExtractCommands(std::string_view text);
std::vector<std::string> ExtractSymbols(std::string_view text);

}  // namespace strovia::chunker
