// Questions worth asking about one session, chosen from what its chunks and
// events show.
#pragma once

#include <string>
#include <vector>

#include "core/schema/schema.h"

namespace strovia::llm {

// At most five questions, in a fixed order: what went wrong first (an error
// chunk), which files changed (a diff chunk or a chunk with file paths),
// which commands mattered (a command chunk, a chunk with commands, or an
// event whose risk is set and not "low"), the current state and the next
// step (always), and the project context to preserve (a project path is
// set; the one left out when all six apply). Pure and thread-safe.
std::vector<std::string> StarterQuestions(const std::vector<schema::Chunk>& chunks,
                                          const std::vector<schema::Event>& events,
                                          const schema::Session& session);

}  // namespace strovia::llm
