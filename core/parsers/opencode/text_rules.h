// OpenCode's text rules: how roles, tool commands and output, attachment,
// agent and subtask placeholders, error texts and compact JSON read, for
// both of OpenCode's storages. The database reader's message normalizer
// (normalize.h) and the legacy split-JSON reader (opencodelegacy) apply the
// same rules, so the same stored value gives the same text in either.
//
// Values of an unexpected kind read as empty (values.h); nothing fails. All
// functions are pure and thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/schema/schema.h"

namespace strovia::parsers::opencode {

// The archive role of a source role word, without regard to case and white
// space ("human" is the user, "ai" the assistant, "developer" and "synthetic"
// the system, "shell" and "terminal" a tool); empty for any other word.
std::string normalizeRole(std::string_view role);
// "bash", "exec", "shell", "terminal" or "exec_command", without regard to
// case and white space.
bool isShellTool(std::string_view name);
// For a shell tool the input's command when it has one; otherwise the
// input's compactJSON.
std::string toolCommand(std::string_view name, const json::Value& input);
// A text trimmed; a list's texts joined with " "; a record's "command" or
// "cmd", else its "commands" read the same way.
std::string extractCommand(const json::Value& v);
// A tool state's "output", else its content text, result (compactJSON) or
// error text, then the content text of its "attachments"; trimmed pieces
// joined with "\n".
std::string toolOutput(const json::Value& state);
// A text trimmed; the texts and attachment placeholders of a list's records,
// or of one record, joined with "\n".
std::string contentText(const json::Value& v);
// attachmentPlaceholder of a record that is a file, image or media, or names
// a mime or media type; otherwise empty.
std::string contentAttachmentPlaceholder(const json::Value& record);
// "[Attached <kind>: <label>]": the mime or media type (else "image" or
// "file"), and the file name or source path when safeAttachmentLabel keeps
// it (else "file").
std::string attachmentPlaceholder(const json::Value& v);
// The trimmed text when it is at most 256 bytes, on one line and not a
// "data:" URL; otherwise empty.
std::string safeAttachmentLabel(std::string_view text);
// "[Agent: <name>]": a record's "name", "agent" or "id", a text itself,
// else "agent".
std::string agentPlaceholder(const json::Value& v);
// "[Subtask: <agent>]", then "\nDescription: ..." and "\nPrompt: ..." when
// the record has them.
std::string subtaskPlaceholder(const json::Value& v);
// A record's "message" or "error", else those of its "data"; a text trimmed.
std::string errorText(const json::Value& v);
// Compact JSON with sorted keys and literal numbers; a text trimmed without
// quotes; empty for absent, null, "{}", "[]" and unwritable values.
std::string compactJSON(const json::Value& v);
// The non-empty texts, sorted, joined with ",".
std::string joinedKeys(std::vector<std::string> keys);
// The texts trimmed, blanks dropped.
std::vector<std::string> nonEmptyStrings(std::initializer_list<std::string_view> texts);
std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts);
// The archive id of a source message: stableID of "opencode", the session
// id, "message" and the message id.
std::string canonicalMessageID(std::string_view session_id, std::string_view message_id);
// The first time that is not zero; zero when all are.
base::Time firstTime(std::initializer_list<base::Time> times);
// `base` with every key of `addition` set to its value there.
schema::StringMap mergeMetadata(const schema::StringMap& base, const schema::StringMap& addition);

}  // namespace strovia::parsers::opencode
