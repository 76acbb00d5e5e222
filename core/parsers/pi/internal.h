// Internals of the Pi parser, exposed for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/schema/schema.h"

namespace strovia::parsers::pi::internal {

// ---- values ----

// Trimmed and lower-cased.
std::string NormalizeToken(std::string_view s);

// A number (truncated) or a decimal integer text by the integer rule, or an
// RFC 3339 text with or without fraction (offset kept); anything else, or a
// failure, is the zero time.
base::Time ParseTimestampValue(json::Value v);
// 0 is no time; a magnitude up to 99 999 999 999 counts seconds, a larger one
// milliseconds. UTC.
base::Time UnixTimestamp(int64_t v);

// Absent or null: empty; a text: trimmed; anything else: compact JSON with
// sorted keys, numbers written as 64-bit floats.
std::string SerializeValue(json::Value v);

// The text of a content value (a text, one block, or a list of texts and
// blocks joined by line feeds), trimmed.
std::string ExtractContent(json::Value v);
std::string ExtractContentBlock(json::Value block);
// "[tool_call: <name>]" or "[tool_call: <name>] <arguments>".
std::string FormatToolCall(std::string_view name, json::Value arguments);
// The first present of the keys, else absent.
json::Value FirstPresent(json::Value obj, std::initializer_list<std::string_view> keys);

// ---- entries ----

// One line after the header, with its position (records after the header
// counted from 1).
struct Entry {
  json::Value value;
  int64_t position = 0;
};

// The branch that ends at the last entry, root first. Fails with the reason
// ("missing entry id", "duplicate entry id", "cycle", "missing parent",
// "invalid parent").
base::Result<std::vector<Entry>> ActiveBranch(const std::vector<Entry>& entries);

struct ParsedEvent {
  std::string Type;
  std::string Command;
  std::string Text;
  base::Time At;
  schema::StringMap Metadata;
};

struct ParsedEntry {
  bool has_message = false;
  std::string Role;
  std::string Text;
  base::Time At;
  schema::StringMap Metadata;
  std::vector<ParsedEvent> Events;
};

// What one entry gives; `at` is the entry's own time.
ParsedEntry ParseEntry(json::Value entry, const base::Time& at);

// "line-%06d" of the position when the entry has no id; trimmed, lower-cased,
// runs of white space as one "_".
std::string EntryKey(json::Value entry, int64_t position);

}  // namespace strovia::parsers::pi::internal
