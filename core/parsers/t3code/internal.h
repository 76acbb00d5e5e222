// Shared between the T3 Code walk, its snapshot replay and its failure
// bundle: how T3 Code's stored values read, the loaded rows, and the thread
// normalization.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/parsers/dbwalk/value.h"
#include "core/parsers/parser.h"
#include "core/schema/schema.h"

namespace strovia::parsers::t3code::internal {

// ---- value readers (never fail, except the required timestamp) ----

// Text and bytes as stored (not trimmed); every other kind (integers, reals,
// booleans, null) empty. A view into `v`.
std::string_view stringValue(const dbwalk::Value& v);
// A number: not zero; a boolean: itself; otherwise the trimmed text equal to
// "true" ignoring case, or the text exactly "1".
bool boolValue(const dbwalk::Value& v);
// Text and bytes: the trimmed text as a base-10 integer; an integer: itself;
// a real: truncated toward zero; anything else, or a text that does not
// parse, nothing.
std::optional<int64_t> int64Value(const dbwalk::Value& v);
// The element count when the trimmed text is a JSON array; 0 otherwise.
int64_t jsonArrayLength(const dbwalk::Value& v);
// The trimmed text parsed as one JSON object; an empty object for anything
// else (empty, invalid, null, an array, trailing values).
json::Document jsonObjectOrEmpty(const dbwalk::Value& v);
// The first string with non-blank text under a key that equals one of
// `names` ignoring case: the keys of an object in ascending byte order (a
// later duplicate wins), first among the object's own members, then inside
// each member's value in that order; the elements of an array in order.
// Untrimmed; empty when none.
std::string firstNestedString(const json::Value& v, std::initializer_list<std::string_view> names);
// The trimmed text as RFC 3339 (a "T" and a zone required), in UTC. Empty
// text: the malformed "T3 Code <label> is required"; text that does not
// parse: the malformed "T3 Code <label> is not RFC3339". The zero time, and a
// time outside the years 1..9999 (which no record can carry), read as no time.
base::Result<base::Time> requiredTimestamp(const dbwalk::Value& v, std::string_view label);
// The same, with empty text giving no time (the zero time).
base::Result<base::Time> optionalTimestamp(const dbwalk::Value& v, std::string_view label);
// Writes the trimmed text of `column` under `key` when it is not empty.
void copyMetadata(schema::StringMap& metadata, const dbwalk::Row& row, std::string_view column,
                  std::string_view key);
// Each part trimmed, every blank and colon in it replaced by "_"; empty parts
// dropped; the rest joined with ":".
std::string stableID(std::initializer_list<std::string_view> parts);

// ---- the loaded rows ----

// Rows are keyed by the stringValue of their id columns; a later row with the
// same key replaces an earlier one; empty keys are left out.
struct ThreadSet {
  std::unordered_map<std::string, dbwalk::Row> projects;               // by project_id
  std::vector<dbwalk::Row> threads;                                    // query order, every row
  std::unordered_map<std::string, dbwalk::Row> provider_sessions;      // by thread_id
  std::unordered_map<std::string, std::vector<dbwalk::Row>> messages;  // by thread_id, query order
  std::unordered_map<std::string, std::vector<dbwalk::Row>>
      activities;  // by thread_id, query order
};

// ---- the thread normalization ----

// The event type of an activity's normalized kind and tone; empty: no event.
std::string_view activityEventType(std::string_view kind, std::string_view tone);

// One thread row into its session, messages and events, with the snapshot of
// its rows attached. Reads only the thread's own project, provider session,
// message group and activity group of `set`. Malformed: "thread row is
// missing thread_id", "message row is missing message_id", "activity row is
// missing activity_id", the timestamp errors; plain: "encode T3 Code source
// snapshot: ...".
base::Result<ParsedSession> parseThread(std::string_view source_path, int64_t parse_offset,
                                        const dbwalk::Row& thread, const ThreadSet& set,
                                        const ParseOptions& options);

// The native payload of one thread's rows: {"project", "thread", "session",
// "messages", "activities"}, the optional members only when they hold rows.
base::Result<std::string> encodeNativeSnapshot(const dbwalk::Row* project,
                                               const dbwalk::Row& thread,
                                               const dbwalk::Row* session,
                                               const std::vector<dbwalk::Row>* messages,
                                               const std::vector<dbwalk::Row>* activities);

}  // namespace strovia::parsers::t3code::internal
