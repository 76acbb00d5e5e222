// How OpenCode's stored values read, shared by the readers of OpenCode's
// database and of its older split-JSON storage: the text, integer, flag and
// time rules, the row types the message normalizer takes, and the ids.
//
// Every reader takes a value of any kind (a database value, a JSON value, or
// an absent one) and never fails: a value of an unexpected kind reads as the
// empty text, 0, false, an absent record or list, or the zero (unset) time.
// All functions are pure and thread-safe.
//
// JSON values come from json::Document, which keeps every number's literal
// text; a JSON null reads like an absent value everywhere here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/base/time.h"
#include "core/parsers/dbwalk/value.h"
#include "core/schema/schema.h"

namespace strovia::parsers::opencode {

// ---- text, integer and flag rules ----

// Text: a JSON string or a database text or blob, trimmed of Unicode white
// space; a JSON number its literal text unchanged; anything else (absent,
// null, booleans, lists, records, database integers and reals) empty.
std::string stringValue(const json::Value& v);
std::string stringValue(const dbwalk::Value& v);

// The first non-empty stringValue among the record's members under `keys`,
// tried in order; empty when none or `record` is not an object.
std::string extractString(const json::Value& record, std::initializer_list<std::string_view> keys);

// The value when it is an object, else absent.
json::Value mapValue(const json::Value& v);
// The value when it is an array, else absent (iterating it yields nothing).
json::Value arrayValue(const json::Value& v);
// The non-empty stringValue of each element of an array, in order; empty for
// anything else.
std::vector<std::string> stringArray(const json::Value& v);

// A decimal integer is an optional sign and one or more ASCII digits, nothing
// else. Outside the int64 range the nearest bound.
// Integer: a JSON number's literal or a (trimmed) text read as a decimal
// integer, else 0; a database integer itself, a real truncated toward zero
// (saturating); anything else 0.
int64_t int64Value(const json::Value& v);
int64_t int64Value(const dbwalk::Value& v);

// Flag: a boolean itself; a JSON number false only when its literal text is
// exactly "0" ("-0" and "0.0" are true); a database integer or real true when
// not zero; a text true only for "1", "t", "T", "TRUE", "true", "True" after
// trimming; anything else (blobs included) false.
bool boolValue(const json::Value& v);
bool boolValue(const dbwalk::Value& v);

// ---- times ----
//
// Every integer time of OpenCode's database counts milliseconds since the
// Unix epoch. OpenCode writes values up to the int64 maximum; a time whose
// year (in UTC) falls outside 1..9999 is unknown (the zero time), so that no
// record carries a date that cannot be written.

// n <= 0: the zero time; else n milliseconds after the epoch, in UTC.
base::Time timestampMillis(int64_t n);
// The stringValue when it is a decimal integer within the int64 range:
// timestampMillis of it; else when it is RFC 3339 (fraction optional, "Z" or
// an offset): that instant in UTC; otherwise timestampMillis(int64Value(v)).
base::Time timestampValue(const json::Value& v);
base::Time timestampValue(const dbwalk::Value& v);
// Follows `keys` from `record`, each step requiring an object (anything else
// gives the zero time), then timestampValue of the value reached.
base::Time nestedTimestamp(const json::Value& record, std::initializer_list<std::string_view> keys);

// The earlier of two times, a zero time never winning; ties keep a.
base::Time earlier(const base::Time& a, const base::Time& b);
// b when b is after a, else a (a zero b never replaces a).
base::Time later(const base::Time& a, const base::Time& b);
// earlier folded over the messages' creation times, then the events' times.
base::Time earliestTimestamp(const std::vector<schema::Message>& messages,
                             const std::vector<schema::Event>& events);
// From `start`, each message creation time and then event time that is after
// the current value replaces it (a zero start gives way to the first set time).
base::Time latestTimestamp(const base::Time& start, const std::vector<schema::Message>& messages,
                           const std::vector<schema::Event>& events);

// ---- identifiers and lists ----

// Each part trimmed, every blank (U+0020) and ":" replaced by "_", the parts
// that are then empty dropped, the rest joined with ":"; letter case kept.
//   stableID({"opencode", " ses 1:a "}) == "opencode:ses_1_a"
std::string stableID(std::initializer_list<std::string_view> parts);
std::string stableID(const std::vector<std::string>& parts);

// Ascending byte order, in place.
void sortStrings(std::vector<std::string>& list);

// ---- decoded data objects and the row types ----

// A JSON object decoded from a row's data, with the document that owns it.
// Copies share the document; `object` stays valid while any copy lives.
// A default Data is absent (every lookup reads as absent).
struct Data {
  std::shared_ptr<const json::Document> owner;
  json::Value object;
};

// One JSON object from text: the text is stringValue of the value; blank
// gives "empty JSON object", JSON null "expected JSON object", another kind
// or broken JSON the reader's message, a second value after it "multiple
// JSON values". Plain errors; the callers make them malformed.
base::Result<Data> jsonObject(const dbwalk::Value& v);
base::Result<Data> jsonObjectText(std::string_view text);

// The text of the first JSON value in `text`, white space before it
// skipped; whether it is valid is left to the reader.
std::string_view firstJSONValue(std::string_view text);
// What checkTrailingJSON's failure for a second complete value unwraps to,
// whatever words the caller chose for it.
extern const base::Error ErrMultipleJSONValues;

// What follows `first` (a view into `text` from firstJSONValue): white space
// only is fine; a second complete value fails with `multiple_message`
// (unwrapping to ErrMultipleJSONValues); anything else fails with the
// reader's message.
base::Status checkTrailingJSON(std::string_view text, std::string_view first,
                               std::string_view multiple_message);

// A message row.
struct sourceMessage {
  std::string id;
  std::string sessionID;
  base::Time createdAt;  // a zero creation time replaced by the data's "time"/"created"
  base::Time updatedAt;
  Data data;
};

// A part row, or a part taken from a message's embedded "parts" list.
struct sourcePart {
  std::string id;
  std::string messageID;
  std::string sessionID;
  base::Time createdAt;
  base::Time updatedAt;
  Data data;
};

// A session-message row.
struct sourceSessionMessage {
  std::string id;
  std::string sessionID;
  std::string typeName;  // lower-cased
  int64_t seq = 0;
  base::Time createdAt;  // a zero creation time replaced by the data's "time"/"created"
  base::Time updatedAt;
  Data data;
};

// The parts embedded in a message's data under "parts", for a message that
// has no part rows: each object element (other elements skipped but counted
// in the position j) with its "id", else "<message id>-embedded-%04d" of j;
// the message's ids and times; the element as its data.
std::vector<sourcePart> embeddedParts(const sourceMessage& message);

}  // namespace strovia::parsers::opencode
