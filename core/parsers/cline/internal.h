// Pieces shared by the three Cline formats (current message files, legacy
// user-interface logs, legacy conversation histories). Internal to the
// package: only cline.h is a contract for callers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/parsers/cline/cline.h"
#include "core/parsers/parser.h"
#include "core/schema/schema.h"

namespace strovia::parsers::cline::internal {

inline constexpr size_t kTitleMaxBytes = 120;

// ---- time values ----

// Seconds below 1e12, milliseconds from 1e12 on; 0 or below (or out of the
// 64-bit range) is the zero time, which means "no time".
base::Time unixTime(double value);
// RFC 3339 (offset kept), else a decimal number read by unixTime.
base::Time parseTimeText(std::string_view text);
// A time value of any JSON kind: text and numbers as above, others no time.
base::Time parseTime(json::Value value);
// Widens StartedAt/UpdatedAt to cover t; a zero t changes nothing.
void updateBounds(schema::Session& session, const base::Time& t);

// ---- text ----

// The first line, trimmed, at most kTitleMaxBytes bytes cut on a code-point
// boundary, trimmed again.
std::string firstLine(std::string_view text);
// "user"/"human", "assistant"/"ai", "system", "tool"; empty for any other word.
std::string parseRole(std::string_view word);
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles);

// ---- ids ----

// "cline:<id>" trimmed, lower-cased, each U+0020 replaced by "_".
std::string stableID(std::string_view source_session_id);
// "<session>:<kind>:<16 hex digits of SHA-256(kind, 0x00, seed)>"; a blank
// seed is replaced by the decimal position.
std::string stableRecordID(std::string_view session_id, std::string_view kind,
                           std::string_view seed, int64_t position);
// The first non-blank of the source message id, the event's "tool_call_id"
// followed by ":" and the event type, and the message position; then ":" and
// the event's position in its message.
std::string eventSourceSeed(std::string_view source_message_id, const schema::Event& event,
                            int64_t message_position, int64_t event_position);

// ---- files and paths ----

// The last element of a path, and everything before it cleaned (Go's
// filepath.Base and filepath.Dir).
std::string_view baseName(std::string_view path);
std::string dirName(std::string_view path);
// The whole file, following symbolic links.
base::Result<std::string> readFile(const std::string& path);
// A related file beside the one parsed: never through a symbolic link, and
// only a regular file ("not a regular file" otherwise).
base::Result<std::string> readRegularFile(const std::string& path);

// ---- JSON decoding ----

// Parses a whole file; a failure is classified by sanitizedJSONError.
base::Result<json::Document> parseDocument(std::string_view bytes, std::string_view base_name);
// Classifies a decode failure of a top-level file without passing the
// decoder's own text on: a cut-off value is the plain "incomplete JSON
// write" (retried later), a syntax error or a wrong shape is malformed.
base::Error sanitizedJSONError(std::string_view base_name, const base::Error& err);
// The failure of a record decode whose JSON had the wrong shape.
base::Error typeMismatch();

// Record fields, matched without regard to letter case. Null and a missing
// key read as the zero value; any other JSON kind than the field's fails.
base::Result<std::string> textField(json::Value object, std::string_view key);
base::Result<int64_t> intField(json::Value object, std::string_view key);
base::Result<std::optional<int64_t>> optionalIntField(json::Value object, std::string_view key);
base::Result<bool> boolField(json::Value object, std::string_view key);
// An untyped field: whatever stood there (absent for null); fails only for a
// number no 64-bit float can hold.
base::Result<json::Value> anyField(json::Value object, std::string_view key);
// A list of records: absent for null or a missing key; each element must be
// an object or null.
base::Result<std::optional<std::vector<json::Value>>> recordListOf(json::Value list);
// The first key whose value is a text with non-blank trimmed content, trimmed.
std::string stringFromMap(json::Value object, std::initializer_list<std::string_view> keys);

// ---- the result and message normalisation ----

ParsedSession newResult(std::string_view path, int64_t file_size,
                        std::string_view source_session_id, const ParseOptions& options);

struct NormalizedMessage {
  schema::Message message;            // Role, Text, CreatedAt, Metadata only
  std::vector<schema::Event> events;  // without ids
};
// One message of the current format or of the legacy conversation history.
// `content` is the raw "content" value (absent for a missing key).
base::Result<NormalizedMessage> normalizeCurrentMessage(std::string_view source_message_id,
                                                        std::string_view role_word,
                                                        json::Value content,
                                                        const base::Time& created_at,
                                                        std::string_view source_session_id,
                                                        std::string_view source_agent);
schema::Event eventForToolUse(std::string_view name, json::Value input);
std::string safeBlockContent(json::Value content);

// Appends a normalised message at position k with its ids, sequence number
// and events, widening the bounds and filling an empty title from a user
// message. Messages with no role, text or events are dropped.
void appendMessage(ParsedSession& result, NormalizedMessage normalized,
                   std::string_view source_message_id, int64_t k, const ParseOptions& options);
// MessageCount/EventCount from the bases; an UpdatedAt still zero takes
// StartedAt.
void finishCounts(ParsedSession& result, const ParseOptions& options);

// ---- formats ----

base::Result<ParsedSession> parseCurrent(const std::string& path, const std::string& bytes,
                                         const ParseOptions& options);
base::Result<ParsedSession> parseLegacyUI(const std::string& path, const std::string& bytes,
                                          const ParseOptions& options);
base::Result<ParsedSession> parseLegacyAPI(const std::string& path, const std::string& bytes,
                                           const ParseOptions& options);

}  // namespace strovia::parsers::cline::internal
