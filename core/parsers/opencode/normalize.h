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
void normalizeTool(ParsedSession& parsed, std::string_view mid, std::string_view pid, const json::Value& part,
                   const base::Time& part_time, const ParseOptions& options);

// A message and an event with their other fields empty.
schema::Message makeMessage(std::string id, std::string_view role, std::string text, const base::Time& at,
                            schema::StringMap metadata);
schema::Event makeEvent(std::string id, std::string message_id, std::string_view type, std::string text,
                        const base::Time& at, schema::StringMap metadata);

// Appends unless the text is blank; numbers it and widens the session span.
void appendMessage(ParsedSession& parsed, schema::Message message, const ParseOptions& options);
// Always appends; widens the session span.
void appendEvent(ParsedSession& parsed, schema::Event event, const ParseOptions& options);

// ---- text rules ----
std::string normalizeRole(std::string_view role);
bool isShellTool(std::string_view name);
std::string toolCommand(std::string_view name, const json::Value& input);
std::string extractCommand(const json::Value& v);
std::string toolOutput(const json::Value& state);
std::string contentText(const json::Value& v);
std::string contentAttachmentPlaceholder(const json::Value& record);
std::string attachmentPlaceholder(const json::Value& v);
std::string safeAttachmentLabel(std::string_view text);
std::string agentPlaceholder(const json::Value& v);
std::string subtaskPlaceholder(const json::Value& v);
std::string errorText(const json::Value& v);
// Compact JSON with sorted keys and literal numbers; a text trimmed without
// quotes; empty for absent, null, "{}", "[]" and unwritable values.
std::string compactJSON(const json::Value& v);
// The non-empty texts, sorted, joined with ",".
std::string joinedKeys(std::vector<std::string> keys);
std::vector<std::string> nonEmptyStrings(std::initializer_list<std::string_view> texts);
std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts);
std::string canonicalMessageID(std::string_view session_id, std::string_view message_id);
base::Time firstTime(std::initializer_list<base::Time> times);
schema::StringMap mergeMetadata(const schema::StringMap& base, const schema::StringMap& addition);

}  // namespace internal
}  // namespace strovia::parsers::opencode
