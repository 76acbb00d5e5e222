// Turning OpenCode's transcript rows into archive messages and events: a
// message row with its parts (normalizeLegacyMessage) or a session-message
// row (normalizeSessionMessage), appended to the parsed session under
// construction. Nothing here fails: a value of an unexpected kind reads as
// absent, a message whose text is blank is left out.
//
// The parsed session must already carry Session.ID and SourceSessionID; its
// StartedAt and UpdatedAt are widened over what is appended.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/parsers/opencode/text_rules.h"
#include "core/parsers/opencode/values.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::opencode {

// One message row with its parts in order: the system prompt, the text
// message, then per part its tool, patch, subtask, compaction or retry
// records, then the message error and summary events.
void normalizeLegacyMessage(ParsedSession& parsed, const sourceMessage& message,
                            const std::vector<sourcePart>& parts, const ParseOptions& options);

// One session-message row, by its (lower-cased) type.
void normalizeSessionMessage(ParsedSession& parsed, const sourceSessionMessage& row,
                             const ParseOptions& options);

namespace internal {

// The tool message and its call, error or result events of one tool part.
void normalizeTool(ParsedSession& parsed, std::string_view mid, std::string_view pid,
                   const json::Value& part, const base::Time& part_time,
                   const ParseOptions& options);

// A message and an event with their other fields empty.
schema::Message makeMessage(std::string id, std::string_view role, std::string text,
                            const base::Time& at, schema::StringMap metadata);
schema::Event makeEvent(std::string id, std::string message_id, std::string_view type,
                        std::string text, const base::Time& at, schema::StringMap metadata);

// Appends unless the text is blank; numbers it and widens the session span.
void appendMessage(ParsedSession& parsed, schema::Message message, const ParseOptions& options);
// Always appends; widens the session span.
void appendEvent(ParsedSession& parsed, schema::Event event, const ParseOptions& options);

}  // namespace internal
}  // namespace strovia::parsers::opencode
