// Prompts for questions over the archive, one builder per way of scoping a
// question: one whole session, several whole sessions, or retrieved snippets.
// Callers redact every text before it enters a prompt; the builders add no
// redaction of their own. All functions are pure and thread-safe; a failed
// build returns only the error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/llm/answer.h"
#include "core/schema/schema.h"

namespace strovia::llm {

// One retrieved, redacted snippet.
struct ContextItem {
  std::string SessionID;
  std::string ChunkID;
  std::string Title;  // display title of the session
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;  // inclusive
  std::string Text;    // redacted
};

// The session's messages in the given order under a session header. Fails
// with "question is required" (blank question), "session id is required"
// (empty id; blanks are accepted) or "session %s has no messages". The
// prompt carries the session and no context citations.
base::Result<Prompt> BuildSessionPrompt(std::string_view question, const schema::Session& session,
                                        const std::vector<schema::Message>& messages);

// Each session in order with its messages from the map; a session without
// an entry or with none is left out. Fails with "question is required", "ask
// scope has no sessions" or "ask scope has no messages" (no session left).
// The context is trimmed and ends with one "\n"; no session, no citations.
base::Result<Prompt> BuildMultiSessionPrompt(
    std::string_view question, const std::vector<schema::Session>& sessions,
    const std::map<std::string, std::vector<schema::Message>>& messages);

// Each snippet under a numbered header naming its citation; the prompt
// offers one context citation per item, in order. Fails with "question is
// required", "ask context is empty", or for the item at index p (from 0):
// "context item %d session id is required", "context item %d range is
// invalid", "context item %d text is empty".
base::Result<Prompt> BuildContextPrompt(std::string_view question,
                                        const std::vector<ContextItem>& items);

// A rough token count: the bytes of the trimmed text divided by 4, rounded
// up; 0 for blank text.
int64_t EstimateTokens(std::string_view text);

}  // namespace strovia::llm
